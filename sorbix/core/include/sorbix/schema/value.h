#pragma once
// Document values: OwnedValue owns a value tree (scalars, texts, byte strings,
// pre-tokenized texts, facets, addresses, lists and key-ordered maps);
// ReferenceValue is the borrowed view through which consumers walk it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sorbix/common/datetime.h"
#include "sorbix/schema/facet.h"
#include "sorbix/schema/term.h"
#include "sorbix/tokenizer/pre_tokenized.h"

namespace sorbix::json {
class Value;
}

namespace sorbix::schema {

using tokenizer::PreTokenizedString;

class ReferenceValue;
class OwnedValue;

// What the allocator takes from the heap for a block of `requested` bytes
// (0 for none): its size word added and rounded as glibc's malloc does.
std::size_t heap_block_bytes(std::size_t requested) noexcept;

// One entry of an object value.
using ObjectEntry = std::pair<std::string, OwnedValue>;

class OwnedValue {
 public:
  // Variant order.
  enum class Kind : std::uint8_t { Null, Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, Array, Object, IpAddr };
  using Array = std::vector<OwnedValue>;
  // Sorted by key (byte-wise), at most one entry per key.
  using Object = std::vector<ObjectEntry>;

  OwnedValue() = default;  // Null

  static OwnedValue null() { return OwnedValue(); }
  static OwnedValue str(std::string text) { return OwnedValue(std::in_place_index<1>, std::move(text)); }
  static OwnedValue pre_tok_str(PreTokenizedString value) {
    return OwnedValue(std::in_place_index<2>, std::move(value));
  }
  static OwnedValue u64(std::uint64_t v) { return OwnedValue(std::in_place_index<3>, v); }
  static OwnedValue i64(std::int64_t v) { return OwnedValue(std::in_place_index<4>, v); }
  static OwnedValue f64(double v) { return OwnedValue(std::in_place_index<5>, v); }
  static OwnedValue boolean(bool v) { return OwnedValue(std::in_place_index<6>, v); }
  static OwnedValue date(DateTime v) { return OwnedValue(std::in_place_index<7>, v); }
  static OwnedValue facet(Facet v) { return OwnedValue(std::in_place_index<8>, std::move(v)); }
  static OwnedValue bytes(std::vector<std::uint8_t> v) { return OwnedValue(std::in_place_index<9>, std::move(v)); }
  static OwnedValue array(Array elements) { return OwnedValue(std::in_place_index<10>, std::move(elements)); }
  // Entries in any order; a later entry under a key replaces an earlier one.
  static OwnedValue object(std::vector<ObjectEntry> entries);
  static OwnedValue ip_addr(const Ipv6Addr& v) { return OwnedValue(std::in_place_index<12>, v); }

  // Converts a parsed JSON value: null, booleans; integers to I64 (U64 above
  // the i64 range); other numbers to F64; strings beginning with an ASCII
  // digit that are RFC 3339 date-times to Date (in UTC; an instant outside
  // the DateTime range keeps the text); other strings to Str; arrays and
  // objects element by element.
  static OwnedValue from_json_value(const json::Value& value);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Nothing (or nullptr) when the value is of another kind.
  const std::string* as_str() const noexcept { return std::get_if<1>(&v_); }
  const PreTokenizedString* as_pre_tok_str() const noexcept {
    const auto* boxed = std::get_if<2>(&v_);
    return boxed != nullptr ? boxed->get() : nullptr;
  }
  std::optional<std::uint64_t> as_u64() const noexcept { return get<3>(); }
  std::optional<std::int64_t> as_i64() const noexcept { return get<4>(); }
  std::optional<double> as_f64() const noexcept { return get<5>(); }
  std::optional<bool> as_bool() const noexcept { return get<6>(); }
  std::optional<DateTime> as_date() const noexcept { return get<7>(); }
  const Facet* as_facet() const noexcept { return std::get_if<8>(&v_); }
  const std::vector<std::uint8_t>* as_bytes() const noexcept { return std::get_if<9>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<10>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<11>(&v_); }
  std::optional<Ipv6Addr> as_ip_addr() const noexcept { return get<12>(); }

  // The value in an object under key; nullptr when absent or not an object.
  const OwnedValue* object_get(std::string_view key) const noexcept;
  // Inserts into a key-ordered object, replacing the value of an existing key.
  static void object_insert(Object& object, std::string key, OwnedValue value);

  // A view of this value; copies only scalars and the 16 address octets.
  ReferenceValue as_value() const noexcept;

  // The bytes this value holds in heap blocks (texts longer than a string
  // keeps inline, byte strings, tokens, elements and entries, recursively),
  // each block counted as the allocator rounds it; the value itself not.
  std::size_t heap_bytes() const noexcept;

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;

 private:
  // A pre-tokenized text (a text and its token list) held in a heap block of
  // its own: it is rare, and held inline it would make every value of every
  // document half as large again as a string.
  class BoxedPreTokenized {
   public:
    explicit BoxedPreTokenized(PreTokenizedString value)
        : value_(std::make_unique<PreTokenizedString>(std::move(value))) {}
    BoxedPreTokenized(const BoxedPreTokenized& other)
        : value_(other.value_ ? std::make_unique<PreTokenizedString>(*other.value_) : nullptr) {}
    BoxedPreTokenized& operator=(const BoxedPreTokenized& other) {
      if (this != &other) *this = BoxedPreTokenized(other);
      return *this;
    }
    BoxedPreTokenized(BoxedPreTokenized&&) noexcept = default;
    BoxedPreTokenized& operator=(BoxedPreTokenized&&) noexcept = default;

    // Null only in a moved-from value.
    const PreTokenizedString* get() const noexcept { return value_.get(); }

    friend bool operator==(const BoxedPreTokenized& a, const BoxedPreTokenized& b) {
      if (!a.value_ || !b.value_) return a.value_ == b.value_;
      return *a.value_ == *b.value_;
    }

   private:
    std::unique_ptr<PreTokenizedString> value_;
  };

  using Variant = std::variant<std::monostate, std::string, BoxedPreTokenized, std::uint64_t, std::int64_t, double,
                               bool, DateTime, Facet, std::vector<std::uint8_t>, Array, Object, Ipv6Addr>;
  template <std::size_t I, class T>
  OwnedValue(std::in_place_index_t<I> tag, T&& v) : v_(tag, std::forward<T>(v)) {}
  template <std::size_t I>
  auto get() const noexcept -> std::optional<std::variant_alternative_t<I, Variant>> {
    if (const auto* p = std::get_if<I>(&v_)) return *p;
    return std::nullopt;
  }

  Variant v_;
};

// A borrowed leaf value. The kinds, in this order: Null, Str, U64, I64, F64,
// Date, Facet, Bytes, IpAddr, Bool, PreTokStr.
class ReferenceValueLeaf {
 public:
  enum class Kind : std::uint8_t { Null, Str, U64, I64, F64, Date, Facet, Bytes, IpAddr, Bool, PreTokStr };
  using Variant = std::variant<std::monostate, std::string_view, std::uint64_t, std::int64_t, double, DateTime,
                               const Facet*, std::span<const std::uint8_t>, Ipv6Addr, bool,
                               const PreTokenizedString*>;

  ReferenceValueLeaf() = default;
  explicit ReferenceValueLeaf(Variant v) noexcept : v_(v) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const noexcept { return v_; }

  std::optional<std::string_view> as_str() const noexcept { return get<1>(); }
  std::optional<std::uint64_t> as_u64() const noexcept { return get<2>(); }
  std::optional<std::int64_t> as_i64() const noexcept { return get<3>(); }
  std::optional<double> as_f64() const noexcept { return get<4>(); }
  std::optional<DateTime> as_date() const noexcept { return get<5>(); }
  const Facet* as_facet() const noexcept { return kind() == Kind::Facet ? std::get<6>(v_) : nullptr; }
  std::optional<std::span<const std::uint8_t>> as_bytes() const noexcept { return get<7>(); }
  std::optional<Ipv6Addr> as_ip_addr() const noexcept { return get<8>(); }
  std::optional<bool> as_bool() const noexcept { return get<9>(); }
  const PreTokenizedString* as_pre_tok_str() const noexcept {
    return kind() == Kind::PreTokStr ? std::get<10>(v_) : nullptr;
  }

 private:
  template <std::size_t I>
  auto get() const noexcept -> std::optional<std::variant_alternative_t<I, Variant>> {
    if (const auto* p = std::get_if<I>(&v_)) return *p;
    return std::nullopt;
  }
  Variant v_;
};

// A borrowed view: a leaf, the elements of an array (in list order) or the
// entries of an object (in ascending key order). Each element or entry value
// gives its own view through OwnedValue::as_value. Lives no longer than the
// value it views.
class ReferenceValue {
 public:
  enum class Shape : std::uint8_t { Leaf, Array, Object };

  ReferenceValue(ReferenceValueLeaf leaf) noexcept : v_(leaf) {}  // NOLINT: a leaf is a view
  static ReferenceValue array(std::span<const OwnedValue> elements) noexcept {
    return ReferenceValue(Variant(std::in_place_index<1>, elements));
  }
  static ReferenceValue object(std::span<const ObjectEntry> entries) noexcept {
    return ReferenceValue(Variant(std::in_place_index<2>, entries));
  }

  Shape shape() const noexcept { return static_cast<Shape>(v_.index()); }
  const ReferenceValueLeaf* as_leaf() const noexcept { return std::get_if<0>(&v_); }
  // The elements or entries; empty for the other shapes. Returned by value so
  // that `for (auto& e : value.as_array())` is safe on a temporary view.
  std::span<const OwnedValue> as_array() const noexcept {
    if (const auto* p = std::get_if<1>(&v_)) return *p;
    return {};
  }
  std::span<const ObjectEntry> as_object() const noexcept {
    if (const auto* p = std::get_if<2>(&v_)) return *p;
    return {};
  }

 private:
  using Variant = std::variant<ReferenceValueLeaf, std::span<const OwnedValue>, std::span<const ObjectEntry>>;
  explicit ReferenceValue(Variant v) noexcept : v_(v) {}
  Variant v_;
};

}  // namespace sorbix::schema
