/*
 * Tests the binary encodings: variable-length integers, fixed-width little-endian integers,
 * serialized basic types and UTF-8 validity. A VInt holds seven value bits per byte, lowest group
 * first, and its high bit marks the last byte. Tables pin exact bytes and errors, while randomized
 * tests compare the readers with a plainly written model or with each other. The generators have
 * fixed seeds, so a failure repeats.
 */
#include "sorbix/common/binary.h"
#include "sorbix/common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace sorbix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(std::uint64_t v) {
  Bytes out;
  VInt::serialize_into_vec(v, out);
  return out;
}

// The decoding rule written the plain way, as the model for the fast reader.
struct ModelResult {
  bool ok;
  std::uint64_t value;
  // Compared with the reader only when ok is set.
  std::size_t consumed;
  std::string error;
};
// For example, 0x2c 0x82 gives 44 | (2 << 7) = 300 with two bytes consumed.
ModelResult model_decode(const Bytes& in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint8_t b = in[i];
    // Nine bytes carry 63 bits, so the tenth can add only bit 63 and must be the stop byte: 0x80
    // or 0x81.
    if (i == 9) {
      if (b != 0x80 && b != 0x81) return {false, 0, 0, "Invalid data"};
      return {true, value | (std::uint64_t{b & 1u} << 63), 10, {}};
    }
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b & 0x80) return {true, value, i + 1, {}};
  }
  return {false, 0, in.size(), "Reach end of buffer while reading VInt"};
}

// Random values spread over every encoded length.
std::uint64_t random_value(std::mt19937_64& rng) {
  // Picks the bit width first; uniform 64-bit values would almost all take nine or ten bytes and
  // leave the short lengths untested.
  const int bits = static_cast<int>(rng() % 65);
  if (bits == 0) return 0;
  const std::uint64_t v = rng();
  // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
  return bits == 64 ? v : (v & ((std::uint64_t{1} << bits) - 1));
}

TEST(VIntTest, EncodingTable) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Many cases sit on the edges of a length: 127 is the last one-byte value and 128 the first with
  // two.
  const Case cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xff}},
      {128, {0x00, 0x81}},
      {300, {0x2c, 0x82}},
      {16'383, {0x7f, 0xff}},
      {16'384, {0x00, 0x00, 0x81}},
      {4'294'967'295ULL, {0x7f, 0x7f, 0x7f, 0x7f, 0x8f}},
      {(1ULL << 56) - 1, {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0xff}},
      {1ULL << 56, {0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {(1ULL << 63) - 1, {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0xff}},
      {1ULL << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {kMax, {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode(c.value), c.bytes);
    EXPECT_EQ(VInt::encoded_len(c.value), c.bytes.size());
    io::VecWriter writer;
    ASSERT_TRUE(VInt::serialize(c.value, writer));
    EXPECT_EQ(writer.data(), c.bytes);
    // Exact-length input (short path) and padded input (word-at-a-time path).
    for (const std::size_t padding : {0, 16}) {
      Bytes in = c.bytes;
      // The padding has no stop bits, and the size check below requires that all of it is left
      // unread.
      in.resize(in.size() + padding, 0x55);
      ByteCursor cursor(in);
      auto v = VInt::deserialize_u64(cursor);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.value);
      EXPECT_EQ(cursor.size(), padding);
    }
  }
}

TEST(VIntTest, LengthClassBoundaries) {
  // Each byte adds seven bits, so 1 << 7k is the first value needing k + 1 bytes. k stops at 9,
  // where 1 << 63 is the first ten-byte value; k = 10 would shift past 64 bits.
  for (int k = 1; k <= 9; ++k) {
    const std::uint64_t first_of_class = std::uint64_t{1} << (7 * k);
    EXPECT_EQ(encode(first_of_class - 1).size(), static_cast<std::size_t>(k));
    EXPECT_EQ(encode(first_of_class).size(), static_cast<std::size_t>(k + 1));
  }
}

TEST(VIntTest, RandomRoundTripOfConcatenatedValues) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> values(20'000);
  for (auto& v : values) v = random_value(rng);
  Bytes buf;
  for (const auto v : values) VInt::serialize_into_vec(v, buf);
  // Reading values back to back shows that each call leaves the cursor exactly on the next value.
  ByteCursor cursor(buf);
  for (const auto v : values) {
    auto got = VInt::deserialize_u64(cursor);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, v);
  }
  EXPECT_TRUE(cursor.empty());
}

TEST(VIntTest, ReaderAgreesWithModelOnRandomBytes) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 200'000; ++iter) {
    // Lengths 0 to 13 reach beyond the ten-byte maximum as well as falling short of it.
    Bytes in(rng() % 14);
    // Mostly bytes without the stop bit, so long and over-long inputs occur.
    for (auto& b : in) b = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() | 0x80 : rng() & 0x7f);
    // Random bytes rarely form a valid tenth byte, so half of the long inputs get one from 0x80 to
    // 0x83: the first two are legal there, the others not.
    if (!in.empty() && in.size() >= 10 && rng() % 2) in[9] = static_cast<std::uint8_t>(0x80 + rng() % 4);
    const ModelResult want = model_decode(in);
    ByteCursor cursor(in);
    auto got = VInt::deserialize_u64(cursor);
    ASSERT_EQ(got.has_value(), want.ok);
    if (want.ok) {
      ASSERT_EQ(*got, want.value);
      ASSERT_EQ(in.size() - cursor.size(), want.consumed);
    } else {
      ASSERT_EQ(got.error().kind(), io::ErrorKind::InvalidData);
      ASSERT_EQ(got.error().message(), want.error);
    }
  }
}

TEST(VIntTest, BatchReaderAgreesWithOneAtATime) {
  std::mt19937_64 rng(21);
  for (int iter = 0; iter < 3000; ++iter) {
    // Up to 199 values give inputs on both sides of the 80 bytes below which vint_batch_impl reads
    // one value at a time.
    const std::size_t count = rng() % 200;
    Bytes in;
    for (std::size_t i = 0; i < count; ++i) VInt::serialize_into_vec(random_value(rng), in);
    // Damage some inputs: flip stop bits, cut the end, or splice in an over-long run.
    switch (rng() % 6) {
      case 0:
        // Clearing a stop bit joins a value to the next one; setting one splits a value in two.
        if (!in.empty()) in[rng() % in.size()] ^= 0x80;
        break;
      case 1:
        // The new size is below the old one, so at least one byte goes.
        if (!in.empty()) in.resize(rng() % in.size());
        break;
      case 2: {
        const std::size_t at = in.empty() ? 0 : rng() % in.size();
        // Inserts 11 to 80 bytes without a stop bit, more than a value may have. The longer runs
        // can fill a whole 64-byte window, where the stop mask is zero.
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), 11 + rng() % 70, 0x01);
        break;
      }
      default: break;
    }
    const std::size_t want = count + rng() % 3;  // sometimes more than there are
    // The one-at-a-time reader sets the expectation: the values before the first error, the error
    // itself and the final cursor position.
    ByteCursor seq(in);
    std::vector<std::uint64_t> expected;
    std::optional<io::IoError> expected_error;
    for (std::size_t i = 0; i < want; ++i) {
      auto v = VInt::deserialize_u64(seq);
      if (!v) {
        expected_error = v.error();
        break;
      }
      expected.push_back(*v);
    }
    ByteCursor batch(in);
    std::vector<std::uint64_t> got(want);
    auto status = vint_deserialize_u64_batch(batch, got);
    ASSERT_EQ(status.has_value(), !expected_error.has_value()) << iter;
    if (expected_error) {
      ASSERT_EQ(status.error(), *expected_error);
      // After an error, only the values decoded before it are compared; the rest of the output
      // carries no promise.
      got.resize(expected.size());
    }
    ASSERT_EQ(got, expected) << iter;
    // Holds after errors too: the batch reader must stop at the same byte as the single reader.
    ASSERT_EQ(batch.size(), seq.size()) << iter;
  }
}

TEST(VIntTest, EveryPrefixOfAnEncodingFailsAtEndOfInput) {
  // These values take 1, 2, 6, 10 and 10 bytes.
  for (const std::uint64_t v : {0ULL, 300ULL, 1ULL << 40, 1ULL << 63, ~0ULL}) {
    const Bytes full = encode(v);
    // The stop bit is in the last byte, so no proper prefix contains one; n = 0 tests empty input.
    for (std::size_t n = 0; n < full.size(); ++n) {
      const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      ByteCursor cursor(prefix);
      auto got = VInt::deserialize_u64(cursor);
      ASSERT_FALSE(got) << v << " prefix " << n;
      EXPECT_EQ(got.error().kind(), io::ErrorKind::InvalidData);
      EXPECT_EQ(got.error().message(), "Reach end of buffer while reading VInt");
      // A truncated value is consumed to the end, although reading it fails.
      EXPECT_TRUE(cursor.empty());
    }
  }
}

// Ten bytes without a stop bit are invalid data rather than an early end of input, since further
// bytes could not make the value legal.
TEST(VIntTest, OverlongEncodingsAreInvalidData) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"ten bytes without stop bit", Bytes(10, 0x7f)},
      {"twelve bytes without stop bit", Bytes(12, 0x00)},
      {"stop after ten bytes", [] {
         Bytes b(10, 0x7f);
         b.push_back(0x81);
         return b;
       }()},
      {"tenth byte 0x82", [] {
         Bytes b(9, 0x7f);
         b.push_back(0x82);
         return b;
       }()},
      {"tenth byte 0xff", [] {
         Bytes b(9, 0x00);
         b.push_back(0xff);
         b.resize(20, 0);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cursor(c.bytes);
    auto got = VInt::deserialize_u64(cursor);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), io::ErrorKind::InvalidData);
    EXPECT_EQ(got.error().message(), "Invalid data");
  }
  // A tenth byte of 0x80 still fits in 64 bits: value below 2^63.
  Bytes padded(9, 0x7f);
  // The nine bytes of 0x7f set bits 0 to 62 and the tenth adds a zero. The reader thus accepts a
  // form one byte longer than the writer's, which ends in 0xff at the ninth byte.
  padded.push_back(0x80);
  ByteCursor cursor(padded);
  auto got = VInt::deserialize_u64(cursor);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (1ULL << 63) - 1);
}

TEST(ReadU32VIntTest, Table) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::uint32_t value;
    std::size_t consumed;
  };
  // The first four bytes supply 28 bits, so only the low four bits of the fifth count: 0x8f and
  // 0xff both give 4294967295. A value with no stop bit in five bytes is refused.
  const Case cases[] = {
      {{0x81, 0xff}, true, 1, 1},
      {{0x7f, 0x7f, 0x7f, 0x7f, 0x8f}, true, 4'294'967'295U, 5},
      // Upper value bits of the fifth byte are dropped.
      {{0x7f, 0x7f, 0x7f, 0x7f, 0xff}, true, 4'294'967'295U, 5},
      {{0x2c, 0x82, 0x00}, true, 300, 2},
      {{0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x81}, false, 0, 0},
      {{}, false, 0, 0},
      {{0x00, 0x00}, false, 0, 0},
  };
  for (const Case& c : cases) {
    for (const std::size_t padding : {0, 16}) {
      Bytes in = c.bytes;
      in.resize(in.size() + padding, c.ok ? 0x80 : 0x00);
      SCOPED_TRACE(testing::Message() << "case of " << c.bytes.size() << " bytes, padding " << padding);
      ByteCursor cursor(in);
      auto got = read_u32_vint(cursor);
      if (!c.ok && padding == 0) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), io::ErrorKind::InvalidData);
        EXPECT_EQ(got.error().message(), "Corrupted data. Invalid VInt 32");
        // A failed read leaves the cursor where it was, unlike VInt::deserialize_u64, which
        // consumes truncated input.
        EXPECT_EQ(cursor.size(), in.size());
      } else if (c.ok) {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.value);
        EXPECT_EQ(in.size() - cursor.size(), c.consumed);
      }
    }
  }
}

TEST(ReadU32VIntTest, RoundTripAndPrefixes) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10'000; ++i) {
    // Narrowing keeps the low 32 bits, which still gives encodings of one to five bytes.
    const auto v = static_cast<std::uint32_t>(random_value(rng));
    Bytes in;
    write_u32_vint(v, in);
    ByteCursor cursor(in);
    auto got = read_u32_vint(cursor);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, v);
    ASSERT_TRUE(cursor.empty());
    for (std::size_t n = 0; n < in.size(); ++n) {
      ByteCursor prefix(in.data(), n);
      ASSERT_FALSE(read_u32_vint(prefix));
    }
  }
}

TEST(VIntU128Test, RoundTripEdgesAndPrefixes) {
  const uint128_t kMax = ~uint128_t{0};
  std::mt19937_64 rng(11);
  // 18 bytes hold 126 bits, so 1 << 126 is the first value that needs 19.
  std::vector<uint128_t> values = {0, 1, 127, 128, kMax, kMax >> 1, uint128_t{1} << 126, uint128_t{1} << 127};
  // A shift of 0 to 127 spreads the values over the encoded lengths.
  for (int i = 0; i < 1000; ++i) values.push_back((uint128_t{rng()} << 64 | rng()) >> (rng() % 128));
  for (const uint128_t v : values) {
    Bytes buf;
    VIntU128::serialize_into_vec(v, buf);
    ASSERT_LE(buf.size(), VIntU128::kMaxLen);
    if (v < (uint128_t{1} << 64)) {
      ASSERT_EQ(buf, encode(static_cast<std::uint64_t>(v)));  // same rule as the 64-bit form
    }
    ByteCursor cursor(buf);
    auto got = VIntU128::deserialize_u128(cursor);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == v);
    ASSERT_TRUE(cursor.empty());
    for (std::size_t n = 0; n < buf.size(); ++n) {
      ByteCursor prefix(buf.data(), n);
      auto bad = VIntU128::deserialize_u128(prefix);
      ASSERT_FALSE(bad);
      ASSERT_EQ(bad.error().message(), "Reach end of buffer while reading VInt");
    }
  }
  Bytes too_long(19, 0x7f);
  // Eighteen bytes cover bits 0 to 125, leaving only bits 126 and 127 for the last one. 0x84 would
  // set bit 128, which does not fit.
  too_long.back() = 0x84;
  ByteCursor cursor(too_long);
  auto got = VIntU128::deserialize_u128(cursor);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Invalid data");
}

TEST(VIntU128Test, CountedWriteGrowsBothCounts) {
  io::VecWriter sink;
  io::CountingWriter inner(sink);
  io::CountingWriter outer(inner);
  // 1 << 100 has 101 bits, which take 15 groups of seven. outer writes through inner, so both must
  // count the same bytes.
  ASSERT_TRUE(write_vint_counted(uint128_t{1} << 100, outer));
  EXPECT_EQ(outer.written_bytes(), 15u);
  EXPECT_EQ(inner.written_bytes(), 15u);
  EXPECT_EQ(sink.size(), 15u);

  std::uint64_t local = 7;
  ASSERT_TRUE(write_vint_counted(300, outer, local));
  // 300 takes two bytes, moving local from 7 to 9 and outer from 15 to 17.
  EXPECT_EQ(local, 9u);
  EXPECT_EQ(outer.written_bytes(), 17u);

  // A failing sink leaves every count as it was and returns its error.
  struct FailingSink final : io::Write {
    io::Status write_all(std::span<const std::uint8_t>) override {
      return io::make_error(io::ErrorKind::Other, "disk full");
    }
    io::Status flush() override { return {}; }
  } failing;
  io::CountingWriter counted(failing);
  const auto status = write_vint_counted(5, counted, local);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");
  EXPECT_EQ(local, 9u);
  EXPECT_EQ(counted.written_bytes(), 0u);
}

TEST(FixedWidthTest, LittleEndianRoundTripsAndTruncation) {
  Bytes buf;
  write_u16_le(0x0102, buf);
  write_u32_le(0x01020304, buf);
  write_u64_le(0x0102030405060708ULL, buf);
  // The three values are written without padding or alignment, 2 + 4 + 8 = 14 bytes, each lowest
  // byte first.
  EXPECT_EQ(buf, (Bytes{0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  ByteCursor cursor(buf);
  EXPECT_EQ(*read_u16_le(cursor), 0x0102);
  EXPECT_EQ(*read_u32_le(cursor), 0x01020304u);
  EXPECT_EQ(*read_u64_le(cursor), 0x0102030405060708ULL);
  EXPECT_TRUE(cursor.empty());

  for (std::size_t n = 0; n < 8; ++n) {
    ByteCursor c64(buf.data(), n);
    auto r64 = read_u64_le(c64);
    ASSERT_FALSE(r64);
    EXPECT_EQ(r64.error().kind(), io::ErrorKind::UnexpectedEof);
    EXPECT_EQ(r64.error().message(), "failed to fill whole buffer");
    // A short fixed-width read consumes nothing.
    EXPECT_EQ(c64.size(), n);
    if (n < 4) {
      ByteCursor c32(buf.data(), n);
      EXPECT_FALSE(read_u32_le(c32));
    }
  }
}

template <class T>
Bytes serialize(const T& v) {
  io::VecWriter w;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and needs a void
  // function.
  EXPECT_TRUE(BinarySerializable<T>::serialize(v, w));
  return w.take();
}

// Checks the exact bytes, the value read back and that nothing is left over. It suits only
// encodings that reveal their own length, since each proper prefix has to fail.
template <class T>
void expect_round_trip(const T& v, const Bytes& expected_bytes) {
  const Bytes bytes = serialize(v);
  EXPECT_EQ(bytes, expected_bytes);
  ByteCursor cursor(bytes);
  auto got = BinarySerializable<T>::deserialize(cursor);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v);
  EXPECT_TRUE(cursor.empty());
  // Every proper prefix fails cleanly.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    ByteCursor prefix(bytes.data(), n);
    EXPECT_FALSE(BinarySerializable<T>::deserialize(prefix)) << "prefix " << n;
  }
}

TEST(BinarySerializableTest, EncodingsTable) {
  expect_round_trip<std::uint8_t>(0xab, {0xab});
  expect_round_trip<bool>(true, {0x01});
  expect_round_trip<bool>(false, {0x00});
  expect_round_trip<std::uint16_t>(0x1234, {0x34, 0x12});
  expect_round_trip<std::uint32_t>(7, {7, 0, 0, 0});
  // 1 << 56 sets only the highest of the eight bytes, so a byte-order mistake would show.
  expect_round_trip<std::uint64_t>(1ULL << 56, {0, 0, 0, 0, 0, 0, 0, 1});
  expect_round_trip<std::int64_t>(-2, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // 1.0 has the bit pattern 0x3ff0000000000000, written lowest byte first.
  expect_round_trip<double>(1.0, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f});
  // The length counts bytes, not characters: é takes two, so five characters give 6, stored as
  // 0x86 with the stop bit.
  expect_round_trip<std::string>("héllo", {0x86, 'h', 0xc3, 0xa9, 'l', 'l', 'o'});
  // An empty string still writes its length, a single stop byte of value zero.
  expect_round_trip<std::string>("", {0x80});
  expect_round_trip<std::vector<std::uint8_t>>({1, 2, 3}, {0x83, 1, 2, 3});
  expect_round_trip<std::string>(std::string(200, 'x'), [] {
    // 200 = 72 + (1 << 7), so the length takes two bytes: 0x48, then 1 with the stop bit.
    Bytes b = {0x48, 0x81};
    b.insert(b.end(), 200, 'x');
    return b;
  }());
}

TEST(BinarySerializableTest, CorruptInputs) {
  struct Case {
    const char* name;
    Bytes bytes;
    io::ErrorKind kind;
    const char* message;
    int which;  // 0 bool, 1 string, 2 byte vector
  };
  // In the huge length, the ninth byte 0xc0 is the stop bit plus 0x40, and 0x40 << 56 is 2^62. In
  // the bad UTF-8 string, the lead byte 0xc3 needs a continuation byte, which 0x28 is not.
  const Case cases[] = {
      {"bool 2", {0x02}, io::ErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted", 0},
      {"bool empty", {}, io::ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0},
      {"string length past input", {0x85, 'a', 'b', 'c'}, io::ErrorKind::UnexpectedEof,
       "failed to fill whole buffer", 1},
      {"byte vector length past input", {0x85, 1, 2, 3}, io::ErrorKind::UnexpectedEof,
       "failed to fill whole buffer", 2},
      // A length of 2^62 must neither allocate nor read.
      {"huge length", {0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 'a'}, io::ErrorKind::UnexpectedEof,
       "failed to fill whole buffer", 2},
      {"string bad utf8", {0x82, 0xc3, 0x28}, io::ErrorKind::InvalidData, "stream did not contain valid UTF-8", 1},
      {"string surrogate", {0x83, 0xed, 0xa0, 0x80}, io::ErrorKind::InvalidData,
       "stream did not contain valid UTF-8", 1},
      {"string length not terminated", {0x05}, io::ErrorKind::InvalidData, "Reach end of buffer while reading VInt",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cursor(c.bytes);
    // A placeholder that each branch overwrites; the three results have different types, so only
    // the error can be shared.
    io::IoError error(io::ErrorKind::Other, "");
    if (c.which == 0) {
      auto r = BinarySerializable<bool>::deserialize(cursor);
      ASSERT_FALSE(r);
      error = r.error();
    } else if (c.which == 1) {
      auto r = BinarySerializable<std::string>::deserialize(cursor);
      ASSERT_FALSE(r);
      error = r.error();
    } else {
      auto r = BinarySerializable<std::vector<std::uint8_t>>::deserialize(cursor);
      ASSERT_FALSE(r);
      error = r.error();
    }
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(Utf8Test, Table) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  // The rows for U+10FFFF and for the value just above it differ by one code point, fixing the
  // upper limit exactly.
  const Case cases[] = {
      {{}, true},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, true},
      {{0xe2, 0x82, 0xac}, true},        // €
      {{0xf0, 0x9f, 0x98, 0x80}, true},  // emoji
      {{0xf4, 0x8f, 0xbf, 0xbf}, true},  // U+10FFFF
      {{0xc0, 0x80}, false},             // overlong NUL
      {{0xe0, 0x80, 0x80}, false},       // overlong
      {{0xf0, 0x80, 0x80, 0x80}, false}, // overlong
      {{0xf4, 0x90, 0x80, 0x80}, false}, // above U+10FFFF
      {{0xed, 0xa0, 0x80}, false},       // surrogate
      {{0xe2, 0x82}, false},             // cut short
      {{0x80}, false},                   // lone continuation
      {{0xff}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace sorbix
