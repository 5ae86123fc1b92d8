/*
 * Builds, looks up, measures and lends out document values, held in a variant whose alternatives
 * are addressed by number. Objects are vectors of entries in strictly ascending key order, a state
 * that object and object_insert establish and that the binary search in object_get depends on.
 * from_json_value turns a JSON tree into such values, as_value gives a borrowed view for readers,
 * and heap_bytes adds up the memory behind a value. A change in the order of the variant's
 * alternatives has to be carried through all of these functions.
 */
#include "sorbix/schema/value.h"

#include <algorithm>
#include <limits>

#include "sorbix/json/value.h"

namespace sorbix::schema {

// Documents are held by the thousand while they wait for indexing: every
// value is as large as its largest kind, and a string is the largest kept
// inline.
static_assert(sizeof(OwnedValue) <= sizeof(std::string) + 8, "a value larger than a string and its kind");

namespace {
// Compares an entry with a bare key, so lower_bound needs no temporary entry for its search.
bool key_less(const ObjectEntry& entry, std::string_view key) noexcept { return entry.first < key; }
}  // namespace

OwnedValue OwnedValue::object(std::vector<ObjectEntry> entries) {
  // Looks for a neighbouring pair that is not strictly ascending. Equal keys count as such a pair,
  // so a, b, b goes to the slow path below, where the second b replaces the first.
  if (std::adjacent_find(entries.begin(), entries.end(), [](const ObjectEntry& a, const ObjectEntry& b) {
        return a.first >= b.first;
      }) == entries.end()) {
    // Strictly ascending already (the common case: the stored form and the
    // JSON reader give keys in order).
    return OwnedValue(std::in_place_index<11>, std::move(entries));
  }
  Object sorted;
  sorted.reserve(entries.size());
  for (auto& [key, value] : entries) object_insert(sorted, std::move(key), std::move(value));
  return OwnedValue(std::in_place_index<11>, std::move(sorted));
}

// A key above the last one is appended without a search, which makes ascending input cheap.
// Otherwise lower_bound finds either the equal key, whose value is replaced, or the place to
// insert: b goes before c in {a, c}. The object must already be sorted.
void OwnedValue::object_insert(Object& object, std::string key, OwnedValue value) {
  if (object.empty() || object.back().first < key) {
    object.emplace_back(std::move(key), std::move(value));
    return;
  }
  const auto it = std::lower_bound(object.begin(), object.end(), std::string_view(key), key_less);
  if (it != object.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    object.emplace(it, std::move(key), std::move(value));
  }
}

// Null means either that this value is no object or that the key is absent. The pointer leads into
// the entry vector and does not outlast a change to it.
const OwnedValue* OwnedValue::object_get(std::string_view key) const noexcept {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  const auto it = std::lower_bound(object->begin(), object->end(), key, key_less);
  // lower_bound stops at the first key not below the wanted one, which can be a larger key:
  // searching {a, c} for b stops at c.
  if (it == object->end() || it->first != key) return nullptr;
  return &it->second;
}

OwnedValue OwnedValue::from_json_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return null();
    case json::Kind::Bool: return boolean(*value.as_bool());
    case json::Kind::Int: return i64(*value.as_i64());
    case json::Kind::UInt: {
      const std::uint64_t u = *value.as_u64();
      // Numbers that fit are stored signed, so 5 has the same kind whether the JSON value held it
      // as Int or UInt. From 9223372036854775808 upward they stay unsigned.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return i64(static_cast<std::int64_t>(u));
      }
      return u64(u);
    }
    case json::Kind::Float: return f64(*value.as_f64());
    case json::Kind::String: {
      const std::string_view text = *value.as_string();
      // Only digit-led texts are tried as dates; an instant outside the
      // DateTime range is no date and keeps its text.
      if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        // On success the DateTime alone is kept, not the spelling of the text.
        if (auto date = DateTime::parse_rfc3339(text)) return OwnedValue::date(*date);
      }
      return str(std::string(text));
    }
    case json::Kind::Array: {
      Array elements;
      elements.reserve(value.size());
      for (const auto& item : *value.as_array()) elements.push_back(from_json_value(item));
      return array(std::move(elements));
    }
    case json::Kind::Object: {
      Object entries;
      entries.reserve(value.size());
      for (const auto& member : *value.as_object()) {
        // Members may come in any order; the insert sorts them, and a later member with the same
        // key replaces the earlier one.
        object_insert(entries, member.key, from_json_value(member.value));
      }
      return OwnedValue(std::in_place_index<11>, std::move(entries));
    }
  }
  return null();
}

// Estimates the allocator block behind a request; zero means no block. With an 8-byte size word,
// 24 bytes give 32, 25 give 48, and 1 is raised to the minimum of 32.
std::size_t heap_block_bytes(std::size_t requested) noexcept {
  if (requested == 0) return 0;
  // A block's size word plus the request, in 16-byte steps, at least 32.
  return std::max<std::size_t>(32, (requested + sizeof(std::size_t) + 15) & ~std::size_t{15});
}

namespace {

std::size_t text_heap_bytes(const std::string& text) noexcept {
  const char* data = text.data();
  // Testing whether the data pointer lies within the string object itself avoids assuming how many
  // characters the library keeps inline.
  const auto* inside = reinterpret_cast<const char*>(&text);
  // Short texts live inside the string object.
  if (data >= inside && data < inside + sizeof(std::string)) return 0;
  return heap_block_bytes(text.capacity() + 1);
}

}  // namespace

// Counts what lies behind the value, not the OwnedValue object itself, which its container already
// counts through capacity times element size. If an OwnedValue takes 40 bytes, an array with
// capacity 2 holding two numbers gives 80 bytes requested, a block of 96. Capacity is used rather
// than size because spare room is allocated too.
std::size_t OwnedValue::heap_bytes() const noexcept {
  switch (kind()) {
    case Kind::Str: return text_heap_bytes(std::get<1>(v_));
    case Kind::PreTokStr: {
      const PreTokenizedString* value = std::get<2>(v_).get();
      if (value == nullptr) return 0;
      std::size_t bytes = heap_block_bytes(sizeof(PreTokenizedString)) + text_heap_bytes(value->text) +
                          heap_block_bytes(value->tokens.capacity() * sizeof(tokenizer::Token));
      for (const tokenizer::Token& token : value->tokens) bytes += text_heap_bytes(token.text);
      return bytes;
    }
    case Kind::Facet: return text_heap_bytes(std::get<8>(v_).encoded_str());
    case Kind::Bytes: return heap_block_bytes(std::get<9>(v_).capacity());
    case Kind::Array: {
      const Array& elements = std::get<10>(v_);
      std::size_t bytes = heap_block_bytes(elements.capacity() * sizeof(OwnedValue));
      for (const OwnedValue& element : elements) bytes += element.heap_bytes();
      return bytes;
    }
    case Kind::Object: {
      const Object& entries = std::get<11>(v_);
      std::size_t bytes = heap_block_bytes(entries.capacity() * sizeof(ObjectEntry));
      for (const auto& [key, value] : entries) bytes += text_heap_bytes(key) + value.heap_bytes();
      return bytes;
    }
    // The remaining kinds, such as numbers, dates and IP addresses, keep their data inside the
    // variant.
    default: return 0;
  }
}

ReferenceValue OwnedValue::as_value() const noexcept {
  using Leaf = ReferenceValueLeaf;
  using V = Leaf::Variant;
  // Texts, bytes, facets, arrays and objects are lent, not copied, so this value must outlive the
  // view and stay unchanged meanwhile. The leaf variant numbers its alternatives differently from
  // v_: U64 is 3 here but 2 there, so the two indices must not be assumed equal.
  switch (kind()) {
    case Kind::Null: return Leaf(V(std::in_place_index<0>));
    case Kind::Str: return Leaf(V(std::in_place_index<1>, std::string_view(std::get<1>(v_))));
    case Kind::PreTokStr: return Leaf(V(std::in_place_index<10>, std::get<2>(v_).get()));
    case Kind::U64: return Leaf(V(std::in_place_index<2>, std::get<3>(v_)));
    case Kind::I64: return Leaf(V(std::in_place_index<3>, std::get<4>(v_)));
    case Kind::F64: return Leaf(V(std::in_place_index<4>, std::get<5>(v_)));
    case Kind::Bool: return Leaf(V(std::in_place_index<9>, std::get<6>(v_)));
    case Kind::Date: return Leaf(V(std::in_place_index<5>, std::get<7>(v_)));
    case Kind::Facet: return Leaf(V(std::in_place_index<6>, &std::get<8>(v_)));
    case Kind::Bytes: return Leaf(V(std::in_place_index<7>, std::span<const std::uint8_t>(std::get<9>(v_))));
    case Kind::Array: return ReferenceValue::array(std::get<10>(v_));
    case Kind::Object: return ReferenceValue::object(std::get<11>(v_));
    case Kind::IpAddr: return Leaf(V(std::in_place_index<8>, std::get<12>(v_)));
  }
  return Leaf();
}

}  // namespace sorbix::schema
