/*
 * Stores a column's statistics as four varints and reads them back. The maximum is not written:
 * deserialize rebuilds it from minimum, gcd and amplitude.
 */
#include "sorbix/columnar/column_stats.h"

#include <string>

#include "sorbix/common/try.h"

namespace sorbix::columnar {

// Must add up the same four fields that serialize writes.
std::uint64_t ColumnStats::num_bytes() const noexcept {
  return VInt::encoded_len(min_value) + VInt::encoded_len(gcd) + VInt::encoded_len(amplitude()) +
         VInt::encoded_len(num_rows);
}

io::Status ColumnStats::serialize(io::Write& out) const {
  std::vector<std::uint8_t> buf;
  buf.reserve(4 * VInt::kMaxLen);
  VInt::serialize_into_vec(min_value, buf);
  VInt::serialize_into_vec(gcd, buf);
  VInt::serialize_into_vec(amplitude(), buf);
  VInt::serialize_into_vec(num_rows, buf);
  return out.write_all(buf);
}

// Fields are read in the order in which serialize wrote them.
io::Result<ColumnStats> ColumnStats::deserialize(ByteCursor& cursor) {
  SORBIX_ASSIGN_OR_RETURN(auto&& min_value, VInt::deserialize_u64(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& gcd, VInt::deserialize_u64(cursor));
  if (gcd == 0) return io::invalid_data("GCD of 0 is forbidden");
  SORBIX_ASSIGN_OR_RETURN(auto&& amplitude, VInt::deserialize_u64(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& num_rows, VInt::deserialize_u64(cursor));
  ColumnStats stats;
  stats.min_value = min_value;
  stats.gcd = gcd;
  // amplitude counts steps of gcd: minimum 10, gcd 5 and amplitude 6 give a maximum of 40.
  stats.max_value = min_value + gcd * amplitude;
  stats.num_rows = static_cast<std::uint32_t>(num_rows);
  return stats;
}

}  // namespace sorbix::columnar
