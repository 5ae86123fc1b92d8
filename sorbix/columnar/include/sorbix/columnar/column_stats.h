#pragma once
// ColumnStats: the header every u64 codec body starts with, and the one-pass
// collector that builds it.
//
// Header bytes: four VInts (sorbix/common/binary.h), in order
//   min_value, gcd, (max_value - min_value) / gcd, num_rows.
// max_value is not stored; readers compute min_value + gcd * amplitude with
// wrapping arithmetic. A gcd of 0 is refused ("GCD of 0 is forbidden").

#include <cstdint>
#include <optional>

#include "sorbix/common/binary.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar {

struct ColumnStats {
  std::uint64_t gcd = 1;
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  std::uint64_t amplitude() const noexcept { return (max_value - min_value) / gcd; }
  // Bytes of the serialized header.
  std::uint64_t num_bytes() const noexcept;
  io::Status serialize(io::Write& out) const;
  // Advances the cursor past the header.
  static io::Result<ColumnStats> deserialize(ByteCursor& cursor);

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Minimum, maximum, count and the gcd of all differences between values (the
// gcd of the differences from the first value, which is the same number).
// Divisibility is tested by multiplying back the quotient; once the gcd is 1
// no more work is done per value.
class StatsCollector {
 public:
  void collect(std::uint64_t value) noexcept {
    if (num_rows_ == 0 || value < min_) min_ = value;
    if (num_rows_ == 0 || value > max_) max_ = value;
    ++num_rows_;
    if (num_rows_ == 1) {
      first_ = value;
      return;
    }
    const std::uint64_t d = value > first_ ? value - first_ : first_ - value;
    if (d == 0 || gcd_ == 1) return;
    if (gcd_ == 0) {
      gcd_ = d;
      return;
    }
    if ((d / gcd_) * gcd_ == d) return;
    gcd_ = euclid(d, gcd_);
  }

  ColumnStats stats() const noexcept {
    ColumnStats s;
    s.gcd = gcd_ == 0 ? 1 : gcd_;
    s.min_value = num_rows_ == 0 ? 0 : min_;
    s.max_value = num_rows_ == 0 ? 0 : max_;
    s.num_rows = num_rows_;
    return s;
  }

 private:
  static std::uint64_t euclid(std::uint64_t a, std::uint64_t b) noexcept {
    while (b != 0) {
      const std::uint64_t r = a % b;
      a = b;
      b = r;
    }
    return a;
  }

  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t gcd_ = 0;  // 0: not set yet
  std::uint32_t num_rows_ = 0;
};

}  // namespace sorbix::columnar
