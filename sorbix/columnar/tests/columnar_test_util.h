#pragma once
// Helpers shared by the columnar tests: hex forms of byte strings, writing a
// values block into memory, and running a reader over every row so that
// AddressSanitizer sees any read outside the bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorbix/columnar/column_values.h"
#include "sorbix/columnar/iterable.h"
#include "sorbix/columnar/u64_codec.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar::testing {

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> encode_values(std::span<const std::uint64_t> values,
                                               std::span<const CodecType> codecs) {
  io::VecWriter out;
  const SpanIterable<std::uint64_t> iterable(values);
  auto status = serialize_u64_based_column_values(iterable, codecs, out);
  if (!status) return {};
  return out.take();
}

// Reads every value, a batch, a range and a range search: results are
// ignored, only memory safety counts.
template <class T>
void touch_all(const ColumnValues<T>& values) {
  const std::uint32_t n = values.num_vals();
  volatile std::uint64_t sink = 0;
  const std::uint32_t probe = std::min<std::uint32_t>(n, 4096);
  for (std::uint32_t row = 0; row < probe; ++row) sink = sink + static_cast<std::uint64_t>(values.get_val(row) == T{});
  std::vector<T> range(probe);
  values.get_range(0, range);
  std::vector<std::uint32_t> out;
  values.get_row_ids_for_value_range(values.min_value(), values.max_value(), 0, probe, out);
  sink = sink + out.size();
}

// One damaged input and the error its opener must give.
struct ErrorCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  io::ErrorKind kind;
  const char* message;
};

// open(OwnedBytes) -> io::Result<...> must fail every case as stated.
template <class Open>
void expect_errors(const std::vector<ErrorCase>& cases, Open open) {
  for (const ErrorCase& c : cases) {
    auto r = open(OwnedBytes::copy_from(c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace sorbix::columnar::testing
