#pragma once

// Field lengths in one byte. A fieldnorm (the token count of a text field,
// the value count of a numeric, date, bytes or address field) is kept per
// document as an id into a fixed table of 256 ascending lengths: ids 0..40
// are exact, then groups of eight ids whose step doubles from 2. A length is
// stored as the largest id whose table value does not exceed it, so a stored
// length never overstates the real one.

#include <array>
#include <cstdint>

namespace sorbix::fieldnorm {

// The length of each of the 256 fieldnorm ids.
using FieldNormTable = std::array<std::uint32_t, 256>;

namespace detail {
constexpr FieldNormTable make_fieldnorm_table() noexcept {
  FieldNormTable table{};
  for (unsigned id = 0; id <= 40; ++id) table[id] = id;
  std::uint32_t base = 40;
  for (unsigned id = 41; id < 256; ++id) {
    const unsigned j = id - 41;
    const unsigned group = j / 8;
    const unsigned step = 2u << group;
    table[id] = base + (j % 8 + 1) * step;
    if (j % 8 == 7) base += 8 * step;
  }
  return table;
}
}  // namespace detail

// FIELD_NORMS_TABLE[id] is the length id stands for.
inline constexpr FieldNormTable FIELD_NORMS_TABLE = detail::make_fieldnorm_table();

constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) noexcept { return FIELD_NORMS_TABLE[id]; }

// The largest id whose length is at most n: a fixed seven-step search over
// the table, starting in its upper half when n reaches the length of id 128.
constexpr std::uint8_t fieldnorm_to_id(std::uint32_t n) noexcept {
  unsigned id = n >= FIELD_NORMS_TABLE[128] ? 128u : 0u;
  for (unsigned step = 64; step > 0; step /= 2) {
    id += FIELD_NORMS_TABLE[id + step] <= n ? step : 0;
  }
  return static_cast<std::uint8_t>(id);
}

}  // namespace sorbix::fieldnorm
