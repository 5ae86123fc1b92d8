#pragma once
// Decoding JSON values into records, with the standard error texts.
//
// Records (Version, FieldEntry, IndexMeta, JSON-RPC requests, log lines ...)
// are read leniently: an object's keys may come in any order, unknown keys are
// skipped with their values, a known key given twice fails with "duplicate
// field `k`", and after the last key the first required key that was absent
// (in declaration order) fails with "missing field `k`". A record may also be
// given as an array of its values in declaration order; an array that ends
// before a value without default fails with "invalid length {i}, expected
// struct {Name} with {n} elements" (i the position of that value), and a longer
// array than the record has fields fails with "invalid length {len}, expected
// fewer elements in array" (or "... expected {n} elements in sequence", see
// ExtraElements). Anything else fails with "invalid type: {found}, expected
// struct {Name}". Field values are decoded in the order they are met, so the
// first fault in the text is the one reported.
//
//   Version v;
//   auto ok = json::Record("Version")
//                 .required("major", v.major)   // u32: "expected u32" on misfit
//                 .required("minor", v.minor)
//                 .required("patch", v.patch)
//                 .required("index_format_version", v.index_format_version)
//                 .read(value);
//
// Field targets are decoded with `decode(value, target)`: overloads below for
// bool, integers (range checked: "invalid value: integer `-1`, expected u32"),
// double, strings, Value, Node, std::optional (null -> nullopt) and
// std::vector; a record type of your own becomes a target by declaring
// `std::expected<void, json::Error> decode(const json::Value&, T&)` (and/or the
// Node form) in T's namespace. A callable `(Ref) -> std::expected<void, Error>`
// may stand instead of a target.
//
// A record made with UnknownKeys::Reject refuses a key it does not know:
// "unknown field `k`, expected one of `a`, `b`, `c`" (the record's keys in
// declaration order), for files the program itself wrote, where a key it
// does not know can only be damage.
//
// Presence of a field:
//   required   absent from an object: "missing field"; from an array: invalid length
//   optional   absent from an object: target left as it is (use std::optional);
//              in the array form the value must be there (null allowed)
//   defaulted  absent anywhere: target left as it is (holding its default)
//
// A key may also be set aside (`set_aside`): the record knows it (it is no
// unknown key and is named in that error's list) but leaves its value to a
// second reader of the same object, so it may be absent or repeated here and
// its value is not looked at; in the array form it holds its place and its
// value is skipped. A record read in two steps - one key first, the others
// once it is known - is two records over one object, each setting aside the
// keys of the other.
//
// Positions: a BasicRecord<Node> (NodeRecord) and the Node overloads attach
// the position at which a strict streaming reader would have stopped - after
// the offending value or key, or just before the closing bracket for missing
// fields and elements. Decoding an owned Value gives errors without position;
// callers that know where the Value came from may add one with Error::at.
//
// Found values are described as "null", "boolean `true`", "integer `5`",
// "integer `-5`", "floating point `1.5`", "string \"abc\"" (debug_quoted),
// "sequence" and "map".

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorbix/json/document.h"
#include "sorbix/json/error.h"
#include "sorbix/json/value.h"

namespace sorbix::json {

// ---- texts ----

std::string describe(const Value& found);
std::string describe(Node found);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more,
// and "there are no variants" (used without "expected") for none.
std::string expected_one_of(std::span<const std::string_view> names);

// "struct {name} with {count} elements" ("1 element" for one).
std::string struct_length_text(std::string_view name, std::size_t count);

Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
// "unknown field `{}`, expected {expected_one_of(names)}"
// ("unknown field `{}`, there are no fields" when names is empty).
Error unknown_field(std::string_view field, std::span<const std::string_view> names);
Error invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{}`, expected {expected_one_of(names)}"
// ("unknown variant `{}`, there are no variants" when names is empty).
Error unknown_variant(std::string_view variant, std::span<const std::string_view> names);
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type(Node found, std::string_view expected);   // at found.end_position()
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_value(Node found, std::string_view expected);  // at found.end_position()

// ---- scalar decoders ----

using Status = std::expected<void, Error>;

Status decode(const Value& v, bool& out);          // "a boolean"
Status decode(Node v, bool& out);
Status decode(const Value& v, double& out);        // "f64"; any number
Status decode(Node v, double& out);
Status decode(const Value& v, std::string& out);   // "a string"
Status decode(Node v, std::string& out);
// A view into the Value / the Document (or its input): valid while they are.
Status decode(const Value& v, std::string_view& out);
Status decode(Node v, std::string_view& out);
Status decode(const Value& v, Value& out);         // any value, copied
Status decode(Node v, Value& out);                 // any value, Node::to_value
Status decode(Node v, Node& out);                  // any value

// Integers of any width: `name` is the expectation ("u32", "i64", "usize" ...).
std::expected<std::uint64_t, Error> decode_unsigned(const Value& v, std::uint64_t max, std::string_view name);
std::expected<std::uint64_t, Error> decode_unsigned(Node v, std::uint64_t max, std::string_view name);
std::expected<std::int64_t, Error> decode_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);
std::expected<std::int64_t, Error> decode_signed(Node v, std::int64_t min, std::int64_t max, std::string_view name);

namespace detail {
template <std::integral I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}
template <class R>
concept ValueRef = std::same_as<std::remove_cvref_t<R>, Value> || std::same_as<std::remove_cvref_t<R>, Node>;
}  // namespace detail

template <std::integral I, detail::ValueRef R>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Status decode(const R& v, I& out) {
  if constexpr (std::is_signed_v<I>) {
    auto r = decode_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                           detail::integer_name<I>());
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<I>(*r);
  } else {
    auto r = decode_unsigned(v, std::numeric_limits<I>::max(), detail::integer_name<I>());
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<I>(*r);
  }
  return {};
}

// null -> nullopt; anything else decoded as T.
template <class T, detail::ValueRef R>
Status decode(const R& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = decode(v, inner); !r) return r;
  out = std::move(inner);
  return {};
}

// "a sequence"; each item decoded as T.
template <class T>
Status decode(const Value& v, std::vector<T>& out) {
  const Array* items = v.as_array();
  if (!items) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> result;
  result.reserve(items->size());
  for (const Value& item : *items) {
    T t{};
    if (auto r = decode(item, t); !r) return r;
    result.push_back(std::move(t));
  }
  out = std::move(result);
  return {};
}
template <class T>
Status decode(Node v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> result;
  result.reserve(v.size());
  for (Node item : v.items()) {
    T t{};
    if (auto r = decode(item, t); !r) return r;
    result.push_back(std::move(t));
  }
  out = std::move(result);
  return {};
}

// Decodes a T from `v`: json::get<std::uint32_t>(node).
template <class T, detail::ValueRef R>
std::expected<T, Error> get(const R& v) {
  T t{};
  if (auto r = decode(v, t); !r) return std::unexpected(std::move(r.error()));
  return t;
}

// ---- enumerations ----

// A JSON string naming one of `names`: its index. Another string fails with
// "unknown variant"; another kind with "invalid type: {}, expected {kind}".
std::expected<std::size_t, Error> decode_variant(const Value& v, std::span<const std::string_view> names,
                                                 std::string_view kind = "a string");
std::expected<std::size_t, Error> decode_variant(Node v, std::span<const std::string_view> names,
                                                 std::string_view kind = "a string");

// A unit variant in the externally tagged form: a string "name", or an object
// with exactly one key {"name": null} / {"name": {}}. Texts: "invalid type: {},
// expected string or map" (other kinds), "invalid value: {}, expected map with
// a single key" (objects of 0 or 2+ keys), "invalid type: {}, expected unit"
// (a value other than null or {}), and "unknown variant".
std::expected<std::size_t, Error> decode_unit_variant(const Value& v, std::span<const std::string_view> names);
std::expected<std::size_t, Error> decode_unit_variant(Node v, std::span<const std::string_view> names);

// ---- records ----

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// How an array with more values than the record has fields is reported.
enum class ExtraElements : std::uint8_t {
  FewerElementsInArray,  // "invalid length {len}, expected fewer elements in array"
  ElementsInSequence,    // "invalid length {len}, expected {n} elements in sequence"
};

// What an object key that is none of the record's fields does.
enum class UnknownKeys : std::uint8_t {
  Skip,    // skipped with its value
  Reject,  // "unknown field `k`, expected ..."
};

template <class V>
class BasicRecord {
  static_assert(std::same_as<V, Value> || std::same_as<V, Node>);

 public:
  using Ref = std::conditional_t<std::same_as<V, Node>, Node, const Value&>;
  using Decoder = std::function<Status(Ref)>;
  static constexpr std::size_t kMaxFields = 16;

  // `name` is the record's type name, as in "struct {name}".
  explicit BasicRecord(std::string_view name, ExtraElements extra = ExtraElements::FewerElementsInArray,
                       UnknownKeys unknown = UnknownKeys::Skip)
      : name_(name), extra_(extra), unknown_(unknown) {}

  // The target (or callable) must stay alive until read() returns.
  template <class T>
    requires(!std::invocable<T&, Ref>)
  BasicRecord& required(std::string_view key, T& target) {
    return add_target(key, Presence::Required, &target, &decode_thunk<T>);
  }
  template <class T>
    requires(!std::invocable<T&, Ref>)
  BasicRecord& optional(std::string_view key, T& target) {
    return add_target(key, Presence::Optional, &target, &decode_thunk<T>);
  }
  template <class T>
    requires(!std::invocable<T&, Ref>)
  BasicRecord& defaulted(std::string_view key, T& target) {
    return add_target(key, Presence::Defaulted, &target, &decode_thunk<T>);
  }
  template <class F>
    requires std::invocable<F&, Ref>
  BasicRecord& required(std::string_view key, F&& decoder) {
    return add(key, Presence::Required, Decoder(std::forward<F>(decoder)));
  }
  template <class F>
    requires std::invocable<F&, Ref>
  BasicRecord& optional(std::string_view key, F&& decoder) {
    return add(key, Presence::Optional, Decoder(std::forward<F>(decoder)));
  }
  template <class F>
    requires std::invocable<F&, Ref>
  BasicRecord& defaulted(std::string_view key, F&& decoder) {
    return add(key, Presence::Defaulted, Decoder(std::forward<F>(decoder)));
  }

  // A key read by another record of the same object (see the top).
  BasicRecord& set_aside(std::string_view key);

  // Decodes the record from an object or an array (rules at the top).
  Status read(Ref value) const;

 private:
  using Thunk = Status (*)(void*, Ref);
  template <class T>
  static Status decode_thunk(void* target, Ref v) {
    return decode(v, *static_cast<T*>(target));
  }

  // A field decodes either through a typed target (no allocation, the common
  // case) or through a caller's callable.
  struct Field {
    std::string_view key;
    Presence presence = Presence::Required;
    void* target = nullptr;
    Thunk thunk = nullptr;
    Decoder decoder;
    bool set_aside = false;
    Status run(Ref v) const {
      if (set_aside) return {};
      return thunk ? thunk(target, v) : decoder(v);
    }
  };
  BasicRecord& add(std::string_view key, Presence presence, Decoder decoder);
  BasicRecord& add_target(std::string_view key, Presence presence, void* target, Thunk thunk);
  Status read_object(Ref value) const;
  Status read_array(Ref value) const;

  std::string_view name_;
  ExtraElements extra_;
  UnknownKeys unknown_;
  std::uint32_t count_ = 0;
  std::array<Field, kMaxFields> fields_{};
};

extern template class BasicRecord<Value>;
extern template class BasicRecord<Node>;

using Record = BasicRecord<Value>;
using NodeRecord = BasicRecord<Node>;

}  // namespace sorbix::json
