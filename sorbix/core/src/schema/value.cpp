#include "sorbix/schema/value.h"

#include <algorithm>

namespace sorbix::schema {

namespace {
bool key_less(const ObjectEntry& entry, std::string_view key) noexcept { return entry.first < key; }
}  // namespace

OwnedValue OwnedValue::object(std::vector<ObjectEntry> entries) {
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

const OwnedValue* OwnedValue::object_get(std::string_view key) const noexcept {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  const auto it = std::lower_bound(object->begin(), object->end(), key, key_less);
  if (it == object->end() || it->first != key) return nullptr;
  return &it->second;
}

ReferenceValue OwnedValue::as_value() const noexcept {
  using Leaf = ReferenceValueLeaf;
  using V = Leaf::Variant;
  switch (kind()) {
    case Kind::Null: return Leaf(V(std::in_place_index<0>));
    case Kind::Str: return Leaf(V(std::in_place_index<1>, std::string_view(std::get<1>(v_))));
    case Kind::PreTokStr: return Leaf(V(std::in_place_index<10>, &std::get<2>(v_)));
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
