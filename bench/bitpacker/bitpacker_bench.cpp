// Block packing and packed-stream reading throughput, in integers per second.

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "sorbix/bitpacker/bitpacker.h"
#include "sorbix/bitpacker/bitpacker4x.h"

namespace {

using sorbix::bitpacker::BitPacker4x;
using sorbix::bitpacker::BLOCK_LEN;

// Times packing and unpacking of blocks of 128 integers, and reading or range-scanning a plain
// packed stream. The block benchmarks build a Corpus before their timed loop, with the same packer
// they then measure; the unpacking ones walk its back-to-back blocks using the width recorded for
// each. The stream benchmarks fill a byte vector through packed_stream and read it with a
// BitUnpacker of the same width. Seeds are fixed, so repeated runs work on the same data.
constexpr std::size_t kBlocks = 1024;  // 128 Ki integers, 64..512 KiB packed

// The second benchmark argument picks the packer: 0 forces the scalar one, anything else takes the
// default-constructed one. A benchmark that calls this must therefore be registered with two
// arguments.
BitPacker4x packer_for(const benchmark::State& state) {
  return state.range(1) == 0 ? BitPacker4x::scalar() : BitPacker4x();
}

// The packed blocks lie end to end with no offsets stored. Block i is found only by adding up the
// sizes of the blocks before it, and can be decoded only with widths[i].
struct Corpus {
  std::vector<std::array<std::uint32_t, BLOCK_LEN>> values;
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> widths;
};

// Plain blocks whose values use `bits` bits, or sorted doc ids with gaps
// below 2^bits when `sorted`.
Corpus make_corpus(const BitPacker4x& packer, unsigned bits, bool sorted) {
  std::mt19937 rng(17);
  Corpus c;
  c.values.resize(kBlocks);
  std::uint32_t doc = 0;
  for (auto& block : c.values) {
    for (auto& v : block) {
      // Width 32 needs its own case because shifting a 32-bit 1 by 32 is undefined. For 7 bits the
      // mask is 127.
      const std::uint32_t r = bits == 32 ? rng() : rng() & ((1u << bits) - 1);
      if (sorted) {
        // The + 1 keeps neighbouring ids different even when r is 0. With 3 bits, r is 0 to 7 and
        // the gap 1 to 8.
        doc += r + 1;
        v = doc;
      } else {
        v = r;
      }
    }
  }
  // Room for the widest block: 128 integers of 32 bits are 512 bytes.
  std::array<std::uint8_t, 512> scratch{};
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const auto& block = c.values[i];
    // The first block has no predecessor; each later one is packed relative to the last value of
    // the block before. The plain path ignores this.
    const std::optional<std::uint32_t> initial = i == 0 ? std::nullopt : std::optional(last);
    const std::uint8_t b = sorted ? packer.num_bits_strictly_sorted(initial, block)
                                  : packer.num_bits(block);
    const std::size_t len = sorted ? packer.compress_strictly_sorted(initial, block, scratch, b)
                                   : packer.compress(block, scratch, b);
    c.widths.push_back(b);
    // Only the len bytes of this block are appended, since scratch is reused and may hold older
    // bytes after them.
    c.packed.insert(c.packed.end(), scratch.begin(), scratch.begin() + static_cast<long>(len));
    last = block[127];
  }
  return c;
}

void BM_Unpack(benchmark::State& state) {
  const BitPacker4x packer = packer_for(state);
  const Corpus c = make_corpus(packer, static_cast<unsigned>(state.range(0)), false);
  std::array<std::uint32_t, BLOCK_LEN> out{};
  for (auto _ : state) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      const std::span<const std::uint8_t> in(c.packed.data() + offset, c.packed.size() - offset);
      // The call returns the bytes it consumed, which is the only way to reach the next block. A
      // block of width 7 moves the offset by 128 * 7 / 8 = 112.
      offset += *packer.decompress(in, out, c.widths[i]);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * BLOCK_LEN));
  state.SetLabel(packer.name());
}
BENCHMARK(BM_Unpack)->ArgsProduct({{1, 7, 13, 20, 32}, {0, 1}});

void BM_UnpackStrictlySorted(benchmark::State& state) {
  const BitPacker4x packer = packer_for(state);
  const Corpus c = make_corpus(packer, static_cast<unsigned>(state.range(0)), true);
  std::array<std::uint32_t, BLOCK_LEN> out{};
  for (auto _ : state) {
    std::size_t offset = 0;
    // Starts empty again on each pass, matching how make_corpus packed block 0.
    std::optional<std::uint32_t> initial;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      const std::span<const std::uint8_t> in(c.packed.data() + offset, c.packed.size() - offset);
      offset += *packer.decompress_strictly_sorted(initial, in, out, c.widths[i]);
      // The last decoded value is the base for the next block, so blocks must be decoded in order
      // and with no block skipped.
      initial = out[127];
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * BLOCK_LEN));
  state.SetLabel(packer.name());
}
BENCHMARK(BM_UnpackStrictlySorted)->ArgsProduct({{3, 8, 16}, {0, 1}});

void BM_PackStrictlySorted(benchmark::State& state) {
  const BitPacker4x packer = packer_for(state);
  const Corpus c = make_corpus(packer, static_cast<unsigned>(state.range(0)), true);
  std::array<std::uint8_t, 512> scratch{};
  for (auto _ : state) {
    std::optional<std::uint32_t> initial;
    for (const auto& block : c.values) {
      // Finding the width is timed along with the packing, as a writer needs both for each block.
      const std::uint8_t b = packer.num_bits_strictly_sorted(initial, block);
      benchmark::DoNotOptimize(packer.compress_strictly_sorted(initial, block, scratch, b));
      initial = block[127];
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlocks * BLOCK_LEN));
  state.SetLabel(packer.name());
}
BENCHMARK(BM_PackStrictlySorted)->ArgsProduct({{3, 8, 16}, {0, 1}});

std::vector<std::uint8_t> packed_stream(std::size_t n, std::uint8_t bits) {
  std::mt19937_64 rng(3);
  std::vector<std::uint8_t> out;
  sorbix::bitpacker::BitPacker p;
  // The mask comes from a reader of the same width, so no written value has more than `bits` bits.
  const std::uint64_t mask = sorbix::bitpacker::BitUnpacker(bits).mask();
  for (std::size_t i = 0; i < n; ++i) p.write(rng() & mask, bits, out);
  // Must follow the last write, as it finishes the stream in out.
  p.close(out);
  return out;
}

void BM_BitUnpackerGet(benchmark::State& state) {
  const auto bits = static_cast<std::uint8_t>(state.range(0));
  constexpr std::size_t n = 1 << 20;
  const auto data = packed_stream(n, bits);
  const sorbix::bitpacker::BitUnpacker unpacker(bits);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Summing gives each read a use, so the loop cannot be dropped as dead code.
    for (std::uint64_t i = 0; i < n; ++i) sum += unpacker.get(i, data);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BitUnpackerGet)->Arg(7)->Arg(20)->Arg(43);

void BM_GetIdsForValueRange(benchmark::State& state) {
  const auto bits = static_cast<std::uint8_t>(state.range(0));
  constexpr std::uint32_t n = 1 << 20;
  const auto data = packed_stream(n, bits);
  const sorbix::bitpacker::BitUnpacker unpacker(bits);
  const std::uint64_t mask = unpacker.mask();
  std::vector<std::uint32_t> ids;
  for (auto _ : state) {
    // The bounds scale with the width, so about a quarter of the random values fall between them
    // in each run. For 7 bits the mask is 127 and the bounds are 31 and 63.
    unpacker.get_ids_for_value_range(mask / 4, mask / 2, 3, n, data, ids);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_GetIdsForValueRange)->Arg(7)->Arg(20)->Arg(43);

}  // namespace

BENCHMARK_MAIN();
