/*
 * Approximates a sequence of u64 values by a straight line whose slope has 32 fractional bits.
 * Training takes the slope from the first and last value, then lowers the line until the most
 * negative deviation becomes zero, so the residuals against it are small non-negative numbers when
 * the data is near linear. All arithmetic wraps modulo 2^64. The line is stored as two
 * variable-length integers, slope before intercept, and must be read back in that order.
 */
#include "sorbix/columnar/line.h"

#include <vector>

#include "sorbix/common/try.h"

namespace sorbix::columnar {

Line Line::train(std::span<const std::uint64_t> values) noexcept {
  const std::size_t n = values.size();
  if (n <= 1) return Line{};
  const std::uint64_t first = values.front();
  const std::uint64_t last = values.back();
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  const std::uint64_t steps = n - 1;

  Line line;
  const std::uint64_t rise = last - first;
  // The subtraction wraps, so a fall shows up as a huge rise: going from 5 to 4 gives 2^64 - 1 and
  // takes the other branch.
  if (rise <= (std::uint64_t{1} << 63)) {
    // A rise of 2^32 or more would lose bits in the shift, so the slope falls back to 0.
    line.slope = rise >= k32 ? 0 : (rise << 32) / steps;
  } else {
    const std::uint64_t fall = first - last;
    // ~q equals -q - 1 in two's complement, which makes the slope negative.
    line.slope = fall >= k32 ? 0 : ~((fall << 32) / steps);
  }

  // Deviations within +-(2^32 - 1) of the line through the first value stay
  // above zero from this provisional intercept; the smallest one becomes 0.
  line.intercept = first - (k32 - 1);
  std::uint64_t smallest = values[0] - line.eval(0);
  std::size_t at = 0;
  for (std::size_t x = 1; x < n; ++x) {
    const std::uint64_t r = values[x] - line.eval(static_cast<std::uint32_t>(x));
    if (r < smallest) {
      smallest = r;
      at = x;
    }
  }
  const auto product = static_cast<std::int64_t>(line.slope * static_cast<std::uint32_t>(at));
  // Makes the line pass exactly through the lowest point. For 10, 11, 14 the slope is 2, the
  // lowest point is x = 1, and the intercept becomes 11 - 2 = 9, leaving residuals 1, 0, 1.
  line.intercept = values[at] - static_cast<std::uint64_t>(product >> 32);
  return line;
}

io::Status Line::serialize(io::Write& out) const {
  std::vector<std::uint8_t> buf;
  buf.reserve(2 * VInt::kMaxLen);
  VInt::serialize_into_vec(slope, buf);
  VInt::serialize_into_vec(intercept, buf);
  return out.write_all(buf);
}

io::Result<Line> Line::deserialize(ByteCursor& cursor) {
  SORBIX_ASSIGN_OR_RETURN(auto&& slope, VInt::deserialize_u64(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& intercept, VInt::deserialize_u64(cursor));
  return Line{slope, intercept};
}

}  // namespace sorbix::columnar
