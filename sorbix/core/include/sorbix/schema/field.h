#pragma once
// A field's number: the position of its entry in the schema, counted from 0
// in the order of adding.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace sorbix::schema {

class Field {
 public:
  constexpr explicit Field(std::uint32_t field_id) noexcept : field_id_(field_id) {}
  constexpr std::uint32_t field_id() const noexcept { return field_id_; }
  friend constexpr auto operator<=>(Field, Field) noexcept = default;

 private:
  std::uint32_t field_id_;
};

}  // namespace sorbix::schema

template <>
struct std::hash<sorbix::schema::Field> {
  std::size_t operator()(sorbix::schema::Field f) const noexcept { return f.field_id(); }
};
