// VInt encode/decode throughput over random values.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "sorbix/common/binary.h"

namespace {

// Measures encoding and decoding of variable-length integers over 65,536 values drawn from one of
// three spreads. The benchmark arguments 0, 1 and 2 are cast straight to this enum, so the order
// of its members decides which spread a run uses. values() makes the input from a fixed seed; the
// decoding benchmarks encode it once up front and read it through a new cursor on each pass.
// Encoding is timed both as appending to a vector and as fixed-size copies into a preallocated
// buffer.
enum class Spread { UniformBits, UniformU64, Small };

std::vector<std::uint64_t> values(std::size_t n, Spread spread) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> out(n);
  for (auto& v : out) {
    switch (spread) {
      case Spread::UniformBits: {
        // Every bit length 0..64 equally likely: all ten encoded lengths occur.
        const int bits = static_cast<int>(rng() % 65);
        // 64 bits takes a full draw, since shifting by 64 is undefined. For 3 bits the mask is 7,
        // and for 0 bits it is 0, so the value is 0.
        v = bits == 64 ? rng() : rng() & ((std::uint64_t{1} << bits) - 1);
        break;
      }
      case Spread::UniformU64: v = rng(); break;  // almost all 9 or 10 bytes
      // 16,384 is 2^14, the limit of two 7-bit groups; values below 128 fit in one byte.
      case Spread::Small: v = rng() % 16'384; break;  // 1 or 2 bytes, like doc deltas
    }
  }
  return out;
}

constexpr std::size_t kN = 1 << 16;

void BM_VIntEncode(benchmark::State& state) {
  const auto vals = values(kN, static_cast<Spread>(state.range(0)));
  std::vector<std::uint8_t> buf;
  // Ten bytes is the longest encoding of a 64-bit value, so the vector does not reallocate while
  // timed.
  buf.reserve(kN * 10);
  for (auto _ : state) {
    // Empties the vector but keeps its capacity for the next pass.
    buf.clear();
    for (const auto v : vals) sorbix::VInt::serialize_into_vec(v, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
}

void BM_VIntDecode(benchmark::State& state) {
  const auto vals = values(kN, static_cast<Spread>(state.range(0)));
  std::vector<std::uint8_t> buf;
  for (const auto v : vals) sorbix::VInt::serialize_into_vec(v, buf);
  for (auto _ : state) {
    // Decoding moves the cursor forward, so each pass needs a new one at the start of the buffer.
    sorbix::ByteCursor cursor(buf);
    std::uint64_t sum = 0;
    // The buffer holds no count; the loop must read exactly the kN values that were written.
    for (std::size_t i = 0; i < kN; ++i) sum += *sorbix::VInt::deserialize_u64(cursor);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_ReadU32VInt(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<std::uint8_t> buf;
  // The random shift varies the magnitude, and the cast keeps the low 32 bits. A shift of 60
  // leaves 0 to 15, while shifts up to 32 can still give full 32-bit values.
  for (std::size_t i = 0; i < kN; ++i) sorbix::write_u32_vint(static_cast<std::uint32_t>(rng() >> (rng() % 64)), buf);
  for (auto _ : state) {
    sorbix::ByteCursor cursor(buf);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kN; ++i) sum += *sorbix::read_u32_vint(cursor);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
}

BENCHMARK(BM_VIntEncode)->ArgName("spread")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_VIntDecode)->ArgName("spread")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadU32VInt);

}  // namespace

namespace {

void BM_VIntDecodeBatch(benchmark::State& state) {
  const auto vals = values(kN, static_cast<Spread>(state.range(0)));
  std::vector<std::uint8_t> buf;
  for (const auto v : vals) sorbix::VInt::serialize_into_vec(v, buf);
  // Its size tells the batch call how many values to decode, so it must match the number encoded.
  std::vector<std::uint64_t> out(kN);
  for (auto _ : state) {
    sorbix::ByteCursor cursor(buf);
    auto status = sorbix::vint_deserialize_u64_batch(cursor, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_VIntEncodeIntoBuf(benchmark::State& state) {
  const auto vals = values(kN, static_cast<Spread>(state.range(0)));
  // Each copy below writes kMaxLen bytes however short the value is, so the spare room keeps the
  // last copy inside the buffer.
  std::vector<std::uint8_t> buf(kN * 10 + 16);
  for (auto _ : state) {
    std::size_t pos = 0;
    for (const auto v : vals) {
      std::uint8_t scratch[sorbix::VInt::kMaxLen];
      const std::size_t len = sorbix::VInt::serialize_into_buf(v, scratch);
      std::memcpy(buf.data() + pos, scratch, sorbix::VInt::kMaxLen);  // fixed-size copy, length advances
      // Only the real length is added, so the next copy overwrites the leftover bytes. After a
      // 2-byte value the next one starts at pos + 2.
      pos += len;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::DoNotOptimize(pos);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kN));
}

BENCHMARK(BM_VIntDecodeBatch)->ArgName("spread")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_VIntEncodeIntoBuf)->ArgName("spread")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
