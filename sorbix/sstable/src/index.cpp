/*
 * Maps keys and ordinals to blocks. The builder keeps one separator key per block, at or above the
 * block's last key and below the next block's first, so the first separator not below a key names
 * the only block that can hold it. It writes an FST from separators to block numbers, then the
 * address table. SSTableIndex answers the same lookups over that form, over an older list of
 * blocks, or over a single block with no index.
 */
#include "sorbix/sstable/index.h"

#include <algorithm>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"
#include "sorbix/fst/builder.h"
#include "sorbix/fst/error.h"
#include "sorbix/fst/stream.h"
#include "sorbix/sstable/block_reader.h"
#include "sorbix/sstable/vint.h"

namespace sorbix::sstable {

// Shortens last while keeping it below next. For "abcxyz" and "abd" the keys part at position 2,
// so the 'x' at position 3 becomes 'y' and the result is "abcy". If last is a prefix of next, or
// only 255s follow the parting position, it stays as it is.
void shorten_separator(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> next) {
  SORBIX_ASSERT(fst::compare_keys(last, next) < 0, "assertion failed: &left[..] < right");
  const std::size_t c = common_prefix_len(last, next);
  if (c == last.size()) return;
  // Position c already sorts below next; raising any later byte that is not
  // 255 keeps the key below next and above the block's last key.
  for (std::size_t p = c + 1; p < last.size(); ++p) {
    if (last[p] != 0xff) {
      ++last[p];
      last.resize(p + 1);
      return;
    }
  }
}

void SSTableIndexBuilder::add_block(std::span<const std::uint8_t> last_key, const ByteRange& byte_range,
                                    std::uint64_t first_ordinal) {
  blocks_.push_back(BlockMeta{{last_key.begin(), last_key.end()}, BlockAddr{byte_range, first_ordinal}});
}

// Needs the first key of the following block, so it runs when that block begins; the final block
// keeps its full last key. Before the first add_block it does nothing.
void SSTableIndexBuilder::shorten_last_block_key_given_next_key(std::span<const std::uint8_t> next_key) {
  if (blocks_.empty()) return;
  shorten_separator(blocks_.back().last_key_or_greater, next_key);
}

// Returns the FST's length, which a reader needs to find the address table behind it. With fewer
// than two blocks nothing is written and 0 is returned, since there is no choice of block to make.
io::Result<std::uint64_t> SSTableIndexBuilder::serialize(io::Write& out) const {
  if (blocks_.size() < 2) return std::uint64_t{0};
  io::CountingWriter counted(out);
  auto builder = fst::FstBuilder::create(counted);
  if (!builder) return std::unexpected(fst::fst_error_into_io_error(io::ErrorKind::Other, builder.error()));
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    // Separators rise from block to block, which gives the FST its sorted input; the output is the
    // block number.
    if (auto s = builder->insert(blocks_[i].last_key_or_greater, i); !s) {
      return std::unexpected(fst::fst_error_into_io_error(io::ErrorKind::Other, s.error()));
    }
  }
  if (auto s = builder->finish(); !s) {
    return std::unexpected(fst::fst_error_into_io_error(io::ErrorKind::Other, s.error()));
  }
  // Taken before the addresses are written, and those go straight to out, so the count covers the
  // FST alone.
  const std::uint64_t fst_len = counted.written_bytes();
  BlockAddrTableWriter addrs;
  for (const BlockMeta& meta : blocks_) addrs.write_block_meta(meta.block_addr);
  SORBIX_TRY(addrs.serialize(out));
  return fst_len;
}

// Returns the number of bytes consumed. Blocks are stored as lengths and ordinal steps: start 0
// with pairs (100, 0) and (80, 12) gives range 0 to 100 at ordinal 0, then 100 to 180 at ordinal
// 12.
io::Result<std::size_t> BlockAddrValueReader::load(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> cursor = bytes;
  addrs_.clear();
  SORBIX_ASSIGN_OR_RETURN(auto&& n, read_sstable_vint(cursor));
  SORBIX_ASSIGN_OR_RETURN(auto&& start, read_sstable_vint(cursor));
  // Two bytes at least per entry: the count never sizes more than the input.
  if (n > cursor.size() / 2) return corruption();
  addrs_.reserve(static_cast<std::size_t>(n));
  std::uint64_t pos = start;
  std::uint64_t ord = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    SORBIX_ASSIGN_OR_RETURN(auto&& len, read_sstable_vint(cursor));
    SORBIX_ASSIGN_OR_RETURN(auto&& delta, read_sstable_vint(cursor));
    ord += delta;
    addrs_.push_back(BlockAddr{{pos, pos + len}, ord});
    pos += len;
  }
  return bytes.size() - cursor.size();
}

SSTableIndex SSTableIndex::no_index(std::uint64_t index_offset) {
  return SSTableIndex(NoIndex{BlockAddr{{0, index_offset}, 0}});
}

// This form is itself stored as delta-coded blocks, with addresses as values, and is expanded
// fully into memory.
io::Result<SSTableIndex> SSTableIndex::load_v2(OwnedBytes region) {
  DeltaReader<BlockAddrValueReader> reader(std::move(region));
  std::vector<BlockMeta> blocks;
  std::vector<std::uint8_t> key;
  for (;;) {
    auto more = reader.advance();
    if (!more) return corruption();
    if (!*more) break;
    // A kept prefix longer than the previous key would make resize invent zero bytes.
    if (reader.keep() > key.size()) return corruption();
    // After "apple", keep 3 and suffix "ly" give "apply".
    key.resize(reader.keep());
    const auto suffix = reader.suffix();
    key.insert(key.end(), suffix.begin(), suffix.end());
    blocks.push_back(BlockMeta{key, reader.value()});
  }
  return SSTableIndex(V2{std::move(blocks)});
}

io::Result<SSTableIndex> SSTableIndex::load_v3(OwnedBytes region, std::uint64_t fst_len) {
  if (fst_len > region.size()) return corruption();
  auto [fst_bytes, rest] = region.split(static_cast<std::size_t>(fst_len));
  auto fst = fst::Fst::open(std::move(fst_bytes));
  if (!fst) return corruption();
  SORBIX_ASSIGN_OR_RETURN(auto&& addrs, BlockAddrTable::open(std::move(rest)));
  return SSTableIndex(V3{std::move(*fst), std::move(addrs)});
}

namespace {

// The output of the smallest key of the FST that is >= key, in one descent
// without the allocations of a stream: follow the key's bytes, remembering
// the deepest node that had a transition above the key's byte there; when
// the key leaves the FST, resume from that node and take the smallest key
// below it. Damaged nodes (including cycles) are corruption.
io::Result<std::optional<std::uint64_t>> fst_lower_bound(const fst::Fst& fst, std::span<const std::uint8_t> key) {
  using Out = std::optional<std::uint64_t>;
  // Every step of a sound FST moves to a lower address, so no walk takes
  // more steps than the FST has bytes.
  const std::uint64_t max_steps = fst.size_bytes() + 1;
  // With keys "bd" and "c", a search for "be" takes 'b' and remembers 'c' at the root as the
  // fallback. At the next node 'e' is missing and nothing lies above it, so the search resumes at
  // the root and returns the output of "c".
  fst::Node node;
  if (!fst.decode(fst.root_addr(), node)) return corruption();
  std::uint64_t out = 0;
  bool have_fallback = false;
  std::uint64_t fb_addr = 0;
  std::uint32_t fb_trans = 0;
  std::uint64_t fb_out = 0;

  // acc holds the outputs up to addr, before transition trans. The walk takes first transitions
  // and stops at the first final node, because a key sorts before its own extensions.
  auto smallest_from = [&](std::uint64_t addr, std::uint32_t trans, std::uint64_t acc) -> io::Result<Out> {
    fst::Node n;
    if (!fst.decode(addr, n) || trans >= n.num_trans()) return corruption();
    // The output must be read before the next decode overwrites n with its child.
    acc += n.output(trans);
    if (!fst.decode(n.target(trans), n)) return corruption();
    for (std::uint64_t steps = 0; !n.is_final(); ++steps) {
      if (n.num_trans() == 0 || steps > max_steps) return corruption();
      acc += n.output(0);
      if (!fst.decode(n.target(0), n)) return corruption();
    }
    return Out{acc + n.final_output()};
  };
  auto fallback = [&]() -> io::Result<Out> {
    if (!have_fallback) return Out{};
    return smallest_from(fb_addr, fb_trans, fb_out);
  };

  for (const std::uint8_t b : key) {
    const std::uint32_t above = node.first_greater(b);
    const auto pos = node.find_input(b);
    if (!pos) {
      if (above < node.num_trans()) return smallest_from(node.addr(), above, out);
      return fallback();
    }
    // A deeper fork replaces an earlier one because it shares more of the key and so leads to a
    // smaller successor. fb_out is saved before the output of the transition taken is added.
    if (above < node.num_trans()) {
      have_fallback = true;
      fb_addr = node.addr();
      fb_trans = above;
      fb_out = out;
    }
    out += node.output(*pos);
    if (!fst.decode(node.target(*pos), node)) return corruption();
  }
  // Every key of this subtree extends (or is) the key itself.
  if (node.is_final()) return Out{out + node.final_output()};
  if (node.num_trans() == 0) return fallback();
  return smallest_from(node.addr(), 0, out);
}

}  // namespace

// Gives the block that could hold the key, without showing that the key exists. With an FST or a
// block list, a key above every separator gives an empty optional; without an index the answer is
// block 0 for every key.
io::Result<std::optional<std::uint64_t>> SSTableIndex::locate_with_key(std::span<const std::uint8_t> key) const {
  using Out = std::optional<std::uint64_t>;
  if (const auto* v3 = std::get_if<V3>(&forms_)) return fst_lower_bound(v3->fst, key);
  if (const auto* v2 = std::get_if<V2>(&forms_)) {
    const auto it = std::lower_bound(v2->blocks.begin(), v2->blocks.end(), key,
                                     [](const BlockMeta& m, std::span<const std::uint8_t> k) {
                                       return fst::compare_keys(m.last_key_or_greater, k) < 0;
                                     });
    if (it == v2->blocks.end()) return Out{};
    return Out{static_cast<std::uint64_t>(it - v2->blocks.begin())};
  }
  return Out{0};
}

std::optional<BlockAddr> SSTableIndex::get_block(std::uint64_t block_id) const noexcept {
  if (const auto* v3 = std::get_if<V3>(&forms_)) return v3->addrs.get(block_id);
  if (const auto* v2 = std::get_if<V2>(&forms_)) {
    if (block_id >= v2->blocks.size()) return std::nullopt;
    return v2->blocks[static_cast<std::size_t>(block_id)].block_addr;
  }
  // The sole block is returned whatever block_id is, so callers cannot count on an empty result to
  // end a loop over ids.
  return std::get<NoIndex>(forms_).addr;
}

io::Result<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(std::span<const std::uint8_t> key) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& id, locate_with_key(key));
  if (!id) return std::optional<BlockAddr>{};
  return get_block(*id);
}

std::uint64_t SSTableIndex::locate_with_ord(std::uint64_t ord) const noexcept {
  if (const auto* v3 = std::get_if<V3>(&forms_)) return v3->addrs.locate_with_ord(ord);
  if (const auto* v2 = std::get_if<V2>(&forms_)) {
    const auto& blocks = v2->blocks;
    // Finds the first block starting at or after ord. With first ordinals 0, 12, 30, ord 12
    // matches block 1 exactly, while ord 20 lands on block 2 and steps back to 1. An ord past the
    // end gives the last block.
    const auto it = std::lower_bound(blocks.begin(), blocks.end(), ord,
                                     [](const BlockMeta& m, std::uint64_t o) { return m.block_addr.first_ordinal < o; });
    if (it != blocks.end() && it->block_addr.first_ordinal == ord) return static_cast<std::uint64_t>(it - blocks.begin());
    if (it == blocks.begin()) return 0;
    return static_cast<std::uint64_t>(it - blocks.begin()) - 1;
  }
  return 0;
}

}  // namespace sorbix::sstable
