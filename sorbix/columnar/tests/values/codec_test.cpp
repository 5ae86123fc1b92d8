// The u64 codecs: byte examples, statistics, line fitting, the codec choice
// and round trips of every codec over the shapes and lengths that matter.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/column_stats.h"
#include "sorbix/columnar/line.h"
#include "sorbix/columnar/u64_codec.h"

namespace sorbix::columnar {
namespace {

using testing::encode_values;
using testing::hex;

// A list with a single codec leaves the serializer no choice, which is how the tests force a
// codec.
constexpr CodecType kBitpacked[] = {CodecType::Bitpacked};
constexpr CodecType kLinear[] = {CodecType::Linear};
constexpr CodecType kBlockwise[] = {CodecType::BlockwiseLinear};

ColumnStats stats_of(const std::vector<std::uint64_t>& values) {
  StatsCollector c;
  for (std::uint64_t v : values) c.collect(v);
  return c.stats();
}

// The fields are gcd, min, max and number of rows. The gcd is that of the distances between
// values, not of the values: 10, 30, 50 gives 20, not 10. With no distance at all, as for no
// values or equal ones, it is 1, so dividing by it stays possible.
TEST(ColumnStats, Collector) {
  EXPECT_EQ(stats_of({}), (ColumnStats{1, 0, 0, 0}));
  EXPECT_EQ(stats_of({4, 4, 4}), (ColumnStats{1, 4, 4, 3}));
  EXPECT_EQ(stats_of({10, 30, 50}), (ColumnStats{20, 10, 50, 3}));
  EXPECT_EQ(stats_of({7, 7, 12}).gcd, 5u);
  EXPECT_EQ(stats_of({50, 10, 30}).gcd, 20u);
  EXPECT_EQ(stats_of({6, 10, 16}).gcd, 2u);
  EXPECT_EQ(stats_of({0, UINT64_MAX}).gcd, UINT64_MAX);
}

TEST(ColumnStats, HeaderBytes) {
  io::VecWriter out;
  const ColumnStats s{20, 10, 50, 3};
  ASSERT_TRUE(s.serialize(out));
  // Varints of 7 bits, lowest first, with the high bit set on the last byte: min 10 is 8A, gcd 20
  // is 94, the amplitude is stored in gcd steps, (50 - 10) / 20 = 2, as 82, and 3 rows are 83.
  EXPECT_EQ(hex(out.data()), "8A 94 82 83");
  EXPECT_EQ(s.num_bytes(), 4u);
  ByteCursor cursor = out.data();
  EXPECT_EQ(ColumnStats::deserialize(cursor), s);
  // Deserializing moves the cursor past the header, so an empty cursor shows that exactly the four
  // bytes were read.
  EXPECT_TRUE(cursor.empty());
}

TEST(Line, TrainExamples) {
  EXPECT_EQ(Line::train(std::vector<std::uint64_t>{7}), (Line{0, 0}));
  const Line rising = Line::train(std::vector<std::uint64_t>{0, 10, 20, 30});
  // The slope is a fixed point number with 32 fraction bits, so 10 per row is 10 * 2^32.
  EXPECT_EQ(rising, (Line{10ULL << 32, 0}));

  const std::vector<std::uint64_t> falling = {100, 90, 80};
  const Line down = Line::train(falling);
  // One less than -10 * 2^32 in wrapping arithmetic. The slightly steeper line gives 89 and 79 for
  // rows 1 and 2, so it stays one below 90 and 80 and the residuals are not negative.
  EXPECT_EQ(down.slope, UINT64_MAX - (10ULL << 32));
  EXPECT_EQ(down.intercept, 100u);
  EXPECT_EQ(falling[0] - down.eval(0), 0u);
  EXPECT_EQ(falling[1] - down.eval(1), 1u);
  EXPECT_EQ(falling[2] - down.eval(2), 1u);

  // A step of 2^32 per row would need a slope of 2^64, which does not fit; the line then stays
  // flat, for rising and falling values alike.
  EXPECT_EQ(Line::train(std::vector<std::uint64_t>{0, 1ULL << 32}).slope, 0u);
  EXPECT_EQ(Line::train(std::vector<std::uint64_t>{1ULL << 33, 0}).slope, 0u);
}

TEST(Line, ResidualsNeverNegative) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint64_t> v(1 + rng() % 600);
    const std::uint64_t base = rng();
    // The base is any 64-bit number, so values may wrap past 2^64; the residuals are taken with
    // the same wrapping arithmetic.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + i * (rng() % 1000) + rng() % 50;
    const Line line = Line::train(v);
    std::uint64_t smallest = UINT64_MAX;
    for (std::size_t x = 0; x < v.size(); ++x) {
      smallest = std::min(smallest, v[x] - line.eval(static_cast<std::uint32_t>(x)));
    }
    // A minimum of 0 means that the line meets at least one value exactly, so no room is lost on a
    // common offset of the residuals.
    EXPECT_EQ(smallest, 0u);
  }
}

TEST(CodecBytes, EmptyValuesBlock) {
  const std::vector<std::uint64_t> none;
  // Codec type 0, then min 0, gcd 1, amplitude 0 and 0 rows. The type byte is not part of the
  // estimate.
  EXPECT_EQ(hex(encode_values(none, kColumnValuesCodecs)), "00 80 81 80 80");
  // Bitpacked estimates 4 bytes, BlockwiseLinear 8: the forced form writes
  // the same stats and its empty table.
  EXPECT_EQ(hex(encode_values(none, kBlockwise)), "02 80 81 80 80 00 00 00 00");
}

TEST(CodecBytes, Bitpacked567) {
  const std::vector<std::uint64_t> v = {5, 6, 7};
  // Amplitude 2 needs 2 bits per value. The offsets 0, 1, 2 are packed from the lowest bit up: 0 +
  // (1 << 2) + (2 << 4) = 0x24.
  EXPECT_EQ(hex(encode_values(v, kColumnValuesCodecs)), "00 85 81 82 83 24");
}

TEST(CodecBytes, ConstantIsHeaderOnly) {
  const std::vector<std::uint64_t> v(100, 42);
  // An amplitude of 0 gives width 0, so 100 values take no data bytes and are all the minimum: AA
  // is 42 and E4 is 100.
  EXPECT_EQ(hex(encode_values(v, kColumnValuesCodecs)), "00 AA 81 80 E4");
}

TEST(CodecBytes, BlockwiseRun1000To1511) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 1000; i <= 1511; ++i) v.push_back(i);
  const std::vector<std::uint8_t> bytes = encode_values(v, kColumnValuesCodecs);
  // type 2; header min 1000, gcd 1, amplitude 511, rows 512; no residual
  // data; table: slope 2^32 (5 bytes), intercept 0, width 0; length 7.
  EXPECT_EQ(hex(bytes), "02 68 87 81 7F 83 00 84 00 00 00 00 90 80 00 07 00 00 00");
  auto reader = load_u64_based_column_values<std::uint64_t>(OwnedBytes::copy_from(bytes));
  ASSERT_TRUE(reader);
  for (std::uint32_t r = 0; r < 512; ++r) ASSERT_EQ((*reader)->get_val(r), 1000 + r);
}

TEST(CodecBytes, WidthRule) {
  EXPECT_EQ(bitpacker::compute_num_bits((1ULL << 56) - 1), 56);
  // 2^56 needs 57 bits, yet the width goes straight to 64; 56 is the widest result below that.
  EXPECT_EQ(bitpacker::compute_num_bits(1ULL << 56), 64);
  EXPECT_EQ(bitpacker::compute_num_bits(0), 0);
}

TEST(CodecChoice, LinearNeeds512Values) {
  std::vector<std::uint32_t> offsets(511);
  for (std::uint32_t i = 0; i < offsets.size(); ++i) offsets[i] = 3 * i;
  io::VecWriter out;
  const SpanIterable<std::uint32_t> few(offsets);
  // One value short of 512, the codec gives no estimate and the only entry of the list drops out.
  // The error comes before anything is written, not even the type byte.
  EXPECT_EQ(serialize_u64_based_column_values(few, kLinear, out).error().message(),
            "No available applicable codec.");
  EXPECT_EQ(out.size(), 0u);
  // `out` is still empty after the failed call, so its first byte below is the codec type of this
  // one.
  ASSERT_TRUE(serialize_u64_based_column_values(few, kStartOffsetCodecs, out));
  EXPECT_EQ(out.data()[0], 0);  // bitpacked (gcd 3 makes it tight)

  // Offsets growing by about 5 with jitter, 2,000 of them: the line wins.
  std::mt19937 rng(1);
  std::vector<std::uint32_t> many;
  std::uint32_t at = 0;
  // Steps of 4 to 6 add up to about 10,000, which takes some 14 bits per value when bitpacked,
  // while the distance from a line stays far smaller.
  for (int i = 0; i < 2000; ++i) many.push_back(at += 4 + rng() % 3);
  io::VecWriter out2;
  ASSERT_TRUE(serialize_u64_based_column_values(SpanIterable<std::uint32_t>(many), kStartOffsetCodecs, out2));
  EXPECT_EQ(out2.data()[0], 1);
}

TEST(CodecChoice, BlockwiseEstimateCreditsTheGcd) {
  // 0, 1000, ..., 599000: header 7 bytes, two blocks of perfect lines (8 and
  // 10 table bytes), no residuals, 4 length bytes: 29; the gcd credit
  // 600 * floor(log2 1000) / 8 = 675 takes it to 0 (saturating).
  std::vector<std::uint64_t> v(600);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1000 * i;
  // An estimator must see all values and be finalized before `estimate` is called; the statistics
  // come from a separate pass over the same values.
  auto e = make_estimator(CodecType::BlockwiseLinear);
  for (std::uint64_t x : v) e->collect(x);
  e->finalize();
  EXPECT_EQ(e->estimate(stats_of(v)), 0u);
  // Without a gcd the estimate is the byte count: 1001, 2001, ...
  for (auto& x : v) x += 1;
  // Distances from the first value are now 1001, 2000, 3000 and so on, and 1001 and 2000 share no
  // factor. The changed value also leaves a residual in the first block.
  v[1] += 1;  // gcd 1
  auto plain = make_estimator(CodecType::BlockwiseLinear);
  for (std::uint64_t x : v) plain->collect(x);
  plain->finalize();
  const auto estimate = plain->estimate(stats_of(v));
  ASSERT_TRUE(estimate);
  EXPECT_GT(*estimate, 29u);
}

TEST(CodecChoice, TieGoesToFirstListed) {
  // Both bitpacked and blockwise would fit a 512-run of zeros cheaply; the
  // bitpacked body (header only) is smaller. Equal estimates are checked by
  // listing the same codec twice.
  const std::vector<std::uint64_t> v(512, 0);
  constexpr CodecType twice[] = {CodecType::Bitpacked, CodecType::Bitpacked};
  EXPECT_EQ(encode_values(v, twice), encode_values(v, kBitpacked));
}

// ---- round trips ----

enum class Shape { Constant, Linear, GcdMultiple, Random, Extreme, Decreasing };

// The shape sets what the codecs can gain from, the seed makes the values repeatable. With few
// values a shape may degenerate: one value is always constant.
std::vector<std::uint64_t> make_values(Shape shape, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::Constant:
        v[i] = 1234567;
        break;
      case Shape::Linear:
        v[i] = 1'000'000'000ULL + 17 * i + rng() % 5;
        break;
      case Shape::GcdMultiple:
        // Distances are multiples of 1000, and so is the gcd once two values differ, while the
        // minimum of 500 or more is not such a multiple.
        v[i] = 500 + 1000 * (rng() % 10000);
        break;
      case Shape::Random:
        v[i] = rng();
        break;
      case Shape::Extreme:
        // The widest possible distance, which is also the gcd: reduced by it, values are just 0
        // and 1, and decoding has to multiply back up to 2^64 - 1 without loss.
        v[i] = (rng() & 1) ? UINT64_MAX : 0;
        break;
      case Shape::Decreasing:
        // Starts at the top of the range and falls by about 3 per row, which gives the fitted
        // lines a negative slope.
        v[i] = UINT64_MAX - 3 * i - rng() % 2;
        break;
    }
  }
  return v;
}

struct RoundTripCase {
  Shape shape;
  const char* name;
};

class CodecRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, std::size_t>> {};

// Reads the same values through single access, a bulk range and the iterator, because a codec may
// implement these separately.
void check_reader(const std::vector<std::uint64_t>& values, const std::vector<std::uint8_t>& bytes,
                  const std::string& what) {
  auto reader = load_u64_based_column_values<std::uint64_t>(OwnedBytes::copy_from(bytes));
  ASSERT_TRUE(reader) << what << ": " << reader.error().message();
  const ColumnValues<std::uint64_t>& r = **reader;
  ASSERT_EQ(r.num_vals(), values.size()) << what;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(r.get_val(static_cast<std::uint32_t>(i)), values[i]) << what << " row " << i;
  }
  // For no values min_element would return the end iterator, which must not be dereferenced.
  if (!values.empty()) {
    EXPECT_EQ(r.min_value(), *std::min_element(values.begin(), values.end())) << what;
    EXPECT_EQ(r.max_value(), *std::max_element(values.begin(), values.end())) << what;
    // The bulk read starts at a third, not at a block border: for 1025 values it covers 341 to
    // 1024 and so crosses the borders at 512 and 1024.
    std::vector<std::uint64_t> range(values.size() - values.size() / 3);
    r.get_range(values.size() / 3, range);
    EXPECT_TRUE(std::equal(range.begin(), range.end(), values.begin() + static_cast<long>(values.size() / 3)))
        << what;
  }
  std::vector<std::uint64_t> walked;
  for (std::uint64_t v : r.iter()) walked.push_back(v);
  EXPECT_EQ(walked, values) << what;
}

TEST_P(CodecRoundTrip, EveryCodecForcedAndChosen) {
  const auto [c, n] = GetParam();
  const std::vector<std::uint64_t> values = make_values(c.shape, n, n * 31 + 7);
  check_reader(values, encode_values(values, kBitpacked), "bitpacked");
  check_reader(values, encode_values(values, kBlockwise), "blockwise");
  check_reader(values, encode_values(values, kColumnValuesCodecs), "chosen values");
  check_reader(values, encode_values(values, kStartOffsetCodecs), "chosen offsets");
  const std::vector<std::uint8_t> linear = encode_values(values, kLinear);
  if (n < 512) {
    // Below 512 values the linear codec does not apply, and encode_values hands back no bytes in
    // that case.
    EXPECT_TRUE(linear.empty());
  } else {
    check_reader(values, linear, "linear");
  }
}

// The chosen codec is the one with the smallest estimate, and the estimate
// is the body length for the codecs whose estimate is exact.
TEST_P(CodecRoundTrip, EstimatesMatchBodies) {
  const auto [c, n] = GetParam();
  const std::vector<std::uint64_t> values = make_values(c.shape, n, n + 1);
  StatsCollector collector;
  for (std::uint64_t v : values) collector.collect(v);
  const ColumnStats stats = collector.stats();
  // BlockwiseLinear is left out, since its estimate is lowered by a credit for the gcd and is then
  // not the body length.
  for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear}) {
    auto e = make_estimator(codec);
    for (std::uint64_t v : values) e->collect(v);
    e->finalize();
    const auto estimate = e->estimate(stats);
    if (!estimate) continue;
    const CodecType one[] = {codec};
    // The estimate covers header and data; the added 1 is the codec type byte in front.
    EXPECT_EQ(*estimate + 1, encode_values(values, one).size());
  }
}

// The lengths lie around the block size of 512, which is also the minimum for the linear codec;
// 1025 makes two full blocks and a third of one value. Test names are built from letters, digits
// and underscores, as gtest requires, and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CodecRoundTrip,
    ::testing::Combine(::testing::Values(RoundTripCase{Shape::Constant, "constant"},
                                         RoundTripCase{Shape::Linear, "linear"},
                                         RoundTripCase{Shape::GcdMultiple, "gcd"},
                                         RoundTripCase{Shape::Random, "random"},
                                         RoundTripCase{Shape::Extreme, "extreme"},
                                         RoundTripCase{Shape::Decreasing, "decreasing"}),
                       ::testing::Values(0, 1, 511, 512, 513, 1025)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) + "_" +
             std::to_string(std::get<1>(param_info.param));
    });

TEST(CodecLayout, SecondBlockStartsAfterFirst) {
  // 513 values: block 0 of random residuals, block 1 of one value.
  std::vector<std::uint64_t> v = make_values(Shape::Random, 513, 3);
  // Leaves 24 random bits, so the width of block 0 comes from its residuals and is not simply the
  // full 64.
  for (auto& x : v) x >>= 40;
  const std::vector<std::uint8_t> bytes = encode_values(v, kBlockwise);
  // The codec's own open expects the body, so the leading type byte is skipped.
  auto codec = BlockwiseLinearCodec::open(OwnedBytes::copy_from(std::span(bytes).subspan(1)));
  ASSERT_TRUE(codec);
  ASSERT_EQ(codec->blocks().size(), 2u);
  // A block of 512 values at w bits takes 512 * w / 8 = 64 * w bytes, so 24 bits would put block 1
  // at byte 1536.
  EXPECT_EQ(codec->blocks()[1].data_start, 64u * codec->blocks()[0].unpacker.bit_width());
}

}  // namespace
}  // namespace sorbix::columnar
