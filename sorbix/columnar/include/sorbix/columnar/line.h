#pragma once
// Line: the straight line of the linear codecs, a 32.32 fixed-point slope and
// an intercept, fitted through the first and last value and lifted so that
// no residual value - eval(x) is negative.
//
// eval(x) = intercept + ((slope * x) as signed 64-bit >> 32), all wrapping.
// A decreasing line stores the bitwise complement of its slope magnitude.
// Serialized as VInt slope, VInt intercept.

#include <cstdint>
#include <span>

#include "sorbix/common/binary.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar {

struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  std::uint64_t eval(std::uint32_t x) const noexcept {
    const auto product = static_cast<std::int64_t>(slope * x);
    return intercept + static_cast<std::uint64_t>(product >> 32);
  }

  // Fits values (at least one). A single value gives the zero line.
  static Line train(std::span<const std::uint64_t> values) noexcept;

  std::uint64_t num_bytes() const noexcept {
    return VInt::encoded_len(slope) + VInt::encoded_len(intercept);
  }
  io::Status serialize(io::Write& out) const;
  static io::Result<Line> deserialize(ByteCursor& cursor);

  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace sorbix::columnar
