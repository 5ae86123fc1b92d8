/*
 * Turns parsed JSON, held as an owned Value or as a Node of a document, into scalars, strings,
 * variant indexes and records, and words the errors when the input does not fit. The overloads for
 * the two sources mostly share templates, so both accept the same input, but errors from a Node
 * carry a position. A record is set up first by registering its fields; read then matches object
 * members by key, or array items by registration order, and runs the field's decoder on them. The
 * first error ends the decoding, and nothing done by then is rolled back.
 */
#include "sorbix/json/decode.h"

#include <fmt/format.h>

#include "contract.h"
#include "sorbix/json/writer.h"

namespace sorbix::json {

namespace {

// Builds the "found" half of a type or value error. Containers are shown by kind alone, so a huge
// array does not swell the message: 300 gives integer `300`, [1,2] gives sequence. The accessors
// are dereferenced unchecked because the switch has already fixed the kind.
template <class R>
std::string describe_impl(const R& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return fmt::format("integer `{}`", *v.as_i64());
    case Kind::UInt: return fmt::format("integer `{}`", *v.as_u64());
    // write_double keeps a fraction or exponent, so 1.0 is shown as `1.0` and not like the integer
    // 1.
    case Kind::Float: {
      std::string out = "floating point `";
      write_double(*v.as_f64(), out);
      out.push_back('`');
      return out;
    }
    case Kind::String: return "string " + debug_quoted(*v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "unknown";
}

// Decoding errors about a Node name the place where a streaming reader would
// have stopped; errors about an owned Value have no position.
inline Error positioned(Error e, const Value&) { return e; }
inline Error positioned(Error e, Node v) { return std::move(e).at(v.end_position()); }

template <class R>
Status decode_bool(const R& v, bool& out) {
  if (auto b = v.as_bool()) {
    out = *b;
    return {};
  }
  return std::unexpected(invalid_type(v, "a boolean"));
}

// Integers are accepted too, as as_f64 converts them: 3 decodes to 3.0. Those beyond 2^53 may be
// rounded.
template <class R>
Status decode_double(const R& v, double& out) {
  if (auto f = v.as_f64()) {
    out = *f;
    return {};
  }
  return std::unexpected(invalid_type(v, "f64"));
}

// The view points into storage reached through v and is no copy, so it must not outlive that
// storage. The std::string overloads of decode copy it for callers who need to keep the text.
template <class R>
Status decode_view(const R& v, std::string_view& out) {
  if (auto s = v.as_string()) {
    out = *s;
    return {};
  }
  return std::unexpected(invalid_type(v, "a string"));
}

// An integer that does not fit is an invalid value, anything else an invalid type. With max 255
// and name u8, 300 gives "invalid value: integer `300`, expected u8", while 1.0 is an invalid type
// although it is a whole number.
template <class R>
std::expected<std::uint64_t, Error> unsigned_impl(const R& v, std::uint64_t max, std::string_view name) {
  switch (v.kind()) {
    case Kind::UInt: {
      std::uint64_t u = *v.as_u64();
      if (u <= max) return u;
      return std::unexpected(invalid_value(v, name));
    }
    case Kind::Int: return std::unexpected(invalid_value(v, name));
    default: return std::unexpected(invalid_type(v, name));
  }
}

template <class R>
std::expected<std::int64_t, Error> signed_impl(const R& v, std::int64_t min, std::int64_t max,
                                               std::string_view name) {
  switch (v.kind()) {
    case Kind::UInt: {
      std::uint64_t u = *v.as_u64();
      // A negative max must be ruled out before the cast: -1 would turn into 18446744073709551615
      // and let any u through. Once u is at most max it fits i64, so the cast back keeps its
      // value.
      if (max >= 0 && u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
      return std::unexpected(invalid_value(v, name));
    }
    case Kind::Int: {
      std::int64_t i = *v.as_i64();
      if (i >= min && i <= max) return i;
      return std::unexpected(invalid_value(v, name));
    }
    default: return std::unexpected(invalid_type(v, name));
  }
}

// Returns the place of name in names, so the order of the caller's list gives the index its
// meaning: "b" in {"a","b"} gives 1. If a name is listed twice, the first place wins. `where` just
// supplies the position of the error.
template <class R>
std::expected<std::size_t, Error> variant_index(const R& where, std::string_view name,
                                                std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(positioned(unknown_variant(name, names), where));
}

template <class R>
std::expected<std::size_t, Error> variant_impl(const R& v, std::span<const std::string_view> names,
                                               std::string_view kind) {
  if (auto s = v.as_string()) return variant_index(v, *s, names);
  return std::unexpected(invalid_type(v, kind));
}

}  // namespace

std::string describe(const Value& found) { return describe_impl(found); }
std::string describe(Node found) { return describe_impl(found); }

// Words the allowed names to follow "expected": `a`, then `a` or `b`, and from three on one of
// `a`, `b`, `c`. The text for an empty list does not fit there, so unknown_field and
// unknown_variant deal with that case before calling.
std::string expected_one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string struct_length_text(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

Error missing_field(std::string_view field) { return Error::data(fmt::format("missing field `{}`", field)); }
Error duplicate_field(std::string_view field) { return Error::data(fmt::format("duplicate field `{}`", field)); }
Error unknown_field(std::string_view field, std::span<const std::string_view> names) {
  if (names.empty()) return Error::data(fmt::format("unknown field `{}`, there are no fields", field));
  return Error::data(fmt::format("unknown field `{}`, expected {}", field, expected_one_of(names)));
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error::data(fmt::format("invalid length {}, expected {}", length, expected));
}
Error unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) return Error::data(fmt::format("unknown variant `{}`, there are no variants", variant));
  return Error::data(fmt::format("unknown variant `{}`, expected {}", variant, expected_one_of(names)));
}
Error invalid_type(const Value& found, std::string_view expected) {
  return Error::data(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}
// The position comes from the value that was found, so an error about an inner value points there
// and not at the record around it.
Error invalid_type(Node found, std::string_view expected) {
  return Error::data(fmt::format("invalid type: {}, expected {}", describe(found), expected))
      .at(found.end_position());
}
Error invalid_value(const Value& found, std::string_view expected) {
  return Error::data(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}
Error invalid_value(Node found, std::string_view expected) {
  return Error::data(fmt::format("invalid value: {}, expected {}", describe(found), expected))
      .at(found.end_position());
}

Status decode(const Value& v, bool& out) { return decode_bool(v, out); }
Status decode(Node v, bool& out) { return decode_bool(v, out); }
Status decode(const Value& v, double& out) { return decode_double(v, out); }
Status decode(Node v, double& out) { return decode_double(v, out); }
Status decode(const Value& v, std::string_view& out) { return decode_view(v, out); }
Status decode(Node v, std::string_view& out) { return decode_view(v, out); }

// out is assigned after the check has passed, so an error leaves it unchanged.
Status decode(const Value& v, std::string& out) {
  std::string_view s;
  if (auto r = decode_view(v, s); !r) return r;
  out.assign(s);
  return {};
}
Status decode(Node v, std::string& out) {
  std::string_view s;
  if (auto r = decode_view(v, s); !r) return r;
  out.assign(s);
  return {};
}

Status decode(const Value& v, Value& out) {
  out = v;
  return {};
}
// to_value builds an owned copy, so out stays usable after the document is gone.
Status decode(Node v, Value& out) {
  out = v.to_value();
  return {};
}
Status decode(Node v, Node& out) {
  out = v;
  return {};
}

std::expected<std::uint64_t, Error> decode_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  return unsigned_impl(v, max, name);
}
std::expected<std::uint64_t, Error> decode_unsigned(Node v, std::uint64_t max, std::string_view name) {
  return unsigned_impl(v, max, name);
}
std::expected<std::int64_t, Error> decode_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                 std::string_view name) {
  return signed_impl(v, min, max, name);
}
std::expected<std::int64_t, Error> decode_signed(Node v, std::int64_t min, std::int64_t max,
                                                 std::string_view name) {
  return signed_impl(v, min, max, name);
}

std::expected<std::size_t, Error> decode_variant(const Value& v, std::span<const std::string_view> names,
                                                 std::string_view kind) {
  return variant_impl(v, names, kind);
}
std::expected<std::size_t, Error> decode_variant(Node v, std::span<const std::string_view> names,
                                                 std::string_view kind) {
  return variant_impl(v, names, kind);
}

namespace {

// There is no general body: Value reaches its members through as_object and Node through
// members(), so both have a specialization. A change to the rules of one must be made in the other
// too.
template <class R>
std::expected<std::size_t, Error> unit_variant_impl(const R& v, std::span<const std::string_view> names);

// Accepts a variant without content as a string, or as a map with the name as its one key and null
// or {} as the value. With names {"a","b"}, the inputs "b", {"b":null} and {"b":{}} give 1, while
// {"b":5} fails with "invalid type: integer `5`, expected unit".
template <>
std::expected<std::size_t, Error> unit_variant_impl(const Value& v, std::span<const std::string_view> names) {
  if (auto s = v.as_string()) return variant_index(v, *s, names);
  if (const Object* members = v.as_object()) {
    // Must come before front(), which is undefined on an empty list. A repeated key counts twice
    // and fails here as well.
    if (members->size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const Member& m = members->front();
    // The name is looked up before the content is checked, so an unknown variant is reported first
    // when both are wrong.
    auto index = variant_index(v, m.key, names);
    if (!index) return index;
    if (!m.value.is_null() && !(m.value.is_object() && m.value.size() == 0)) {
      return std::unexpected(invalid_type(m.value, "unit"));
    }
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

template <>
std::expected<std::size_t, Error> unit_variant_impl(const Node& v, std::span<const std::string_view> names) {
  if (auto s = v.as_string()) return variant_index(v, *s, names);
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    NodeMember m = *v.members().begin();
    // The key's own node gives the position, so an unknown name is placed at the key and not at
    // the end of the map.
    auto index = variant_index(m.key_node, m.key(), names);
    if (!index) return index;
    if (!m.value.is_null() && !(m.value.is_object() && m.value.size() == 0)) {
      return std::unexpected(invalid_type(m.value, "unit"));
    }
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace

std::expected<std::size_t, Error> decode_unit_variant(const Value& v, std::span<const std::string_view> names) {
  return unit_variant_impl(v, names);
}
std::expected<std::size_t, Error> decode_unit_variant(Node v, std::span<const std::string_view> names) {
  return unit_variant_impl(v, names);
}

// ---- records ----

template <class V>
BasicRecord<V>& BasicRecord<V>::add(std::string_view key, Presence presence, Decoder decoder) {
  // A field owns one bit of the 32-bit mask in read_object, so kMaxFields must not exceed 32.
  detail::require(count_ < kMaxFields, "json::BasicRecord: too many fields");
  Field& f = fields_[count_++];
  f.key = key;
  f.presence = presence;
  f.decoder = std::move(decoder);
  return *this;
}

// Registers a field by a raw pointer and a plain function instead of a Decoder. The record does
// not own target, so it must still be alive when read runs. The order of registration also sets
// the field's place in the array form.
template <class V>
BasicRecord<V>& BasicRecord<V>::add_target(std::string_view key, Presence presence, void* target, Thunk thunk) {
  detail::require(count_ < kMaxFields, "json::BasicRecord: too many fields");
  Field& f = fields_[count_++];
  f.key = key;
  f.presence = presence;
  f.target = target;
  f.thunk = thunk;
  return *this;
}

template <class V>
BasicRecord<V>& BasicRecord<V>::set_aside(std::string_view key) {
  detail::require(count_ < kMaxFields, "json::BasicRecord: too many fields");
  Field& f = fields_[count_++];
  f.key = key;
  f.presence = Presence::Defaulted;
  f.set_aside = true;
  return *this;
}

template <class V>
Status BasicRecord<V>::read(Ref value) const {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name_)));
}

// Decodes members in input order, so the first fault in the text is the one reported, and looks
// for missing fields afterwards. Earlier decoders have already run when an error comes back.
template <class V>
Status BasicRecord<V>::read_object(Ref value) const {
  // Bit i stands for fields_[i]: once just the second field has been found, seen is 2.
  std::uint32_t seen = 0;
  // key_where is what an error about the key is pinned to: the key's node for a Node, or the whole
  // value for a Value, which has no position to give.
  auto visit = [&](std::string_view key, auto&& key_where, Ref member_value) -> Status {
    for (std::uint32_t i = 0; i < count_; ++i) {
      const Field& f = fields_[i];
      if (f.key.size() != key.size() || f.key != key) continue;
      // Returns before the duplicate test, so a key that is set aside may be repeated.
      if (f.set_aside) return {};
      if (seen & (std::uint32_t{1} << i)) return std::unexpected(positioned(duplicate_field(key), key_where));
      seen |= std::uint32_t{1} << i;
      return f.run(member_value);
    }
    if (unknown_ == UnknownKeys::Reject) {
      std::array<std::string_view, kMaxFields> keys{};
      for (std::uint32_t i = 0; i < count_; ++i) keys[i] = fields_[i].key;
      return std::unexpected(positioned(unknown_field(key, std::span(keys.data(), count_)), key_where));
    }
    return {};
  };
  if constexpr (std::same_as<V, Node>) {
    for (NodeMember m : value.members()) {
      if (auto r = visit(m.key(), m.key_node, m.value); !r) return r;
    }
  } else {
    for (const Member& m : *value.as_object()) {
      if (auto r = visit(m.key, value, m.value); !r) return r;
    }
  }
  // Goes in registration order, so of several missing fields the one registered first is named.
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (fields_[i].presence == Presence::Required && !(seen & (std::uint32_t{1} << i))) {
      Error e = missing_field(fields_[i].key);
      if constexpr (std::same_as<V, Node>) e.at(value.close_position());
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

// Matches items to fields by place. A field without an item must be Defaulted, which is stricter
// than read_object, where just the Required ones must be present. For a struct P with two Required
// fields, [1] gives "invalid length 1, expected struct P with 2 elements".
template <class V>
Status BasicRecord<V>::read_array(Ref value) const {
  std::size_t length = value.size();
  auto short_error = [&](std::uint32_t i) {
    Error e = invalid_length(i, struct_length_text(name_, count_));
    if constexpr (std::same_as<V, Node>) e.at(value.close_position());
    return e;
  };
  std::uint32_t i = 0;
  if constexpr (std::same_as<V, Node>) {
    for (Node item : value.items()) {
      // Surplus items are not decoded; the length check at the end reports them.
      if (i == count_) break;
      if (auto r = fields_[i].run(item); !r) return r;
      ++i;
    }
  } else {
    for (const Value& item : *value.as_array()) {
      if (i == count_) break;
      if (auto r = fields_[i].run(item); !r) return r;
      ++i;
    }
  }
  for (; i < count_; ++i) {
    if (fields_[i].presence != Presence::Defaulted) return std::unexpected(short_error(i));
  }
  // Comes last, so a bad item among the first count_ is reported before the surplus. Two fields
  // and [1,2,3] give "invalid length 3, expected 2 elements in sequence", unless extra_ selects
  // the fixed wording.
  if (length > count_) {
    Error e = extra_ == ExtraElements::FewerElementsInArray
                  ? invalid_length(length, "fewer elements in array")
                  : invalid_length(length, fmt::format("{} element{} in sequence", count_, count_ == 1 ? "" : "s"));
    if constexpr (std::same_as<V, Node>) e.at(value.close_position());
    return std::unexpected(std::move(e));
  }
  return {};
}

// The member functions are defined in this source file, so both forms must be instantiated here; a
// record over another V would not link.
template class BasicRecord<Value>;
template class BasicRecord<Node>;

}  // namespace sorbix::json
