#pragma once
// ExpUnrolledLinkedList: a growing byte list made of arena blocks whose sizes
// double from 8 bytes up to 32 KiB (block n holds 2^min(n, 15) bytes; the
// first block is block 3). Each block is followed by a 4-byte slot that links
// to the next block. The list head is a plain 12-byte record, kept inside
// arena values such as postings recorders.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sorbix/common/binary.h"
#include "sorbix/stacker/memory_arena.h"

namespace sorbix::stacker {

struct ExpUnrolledLinkedList {
  Addr head = kNullAddr;
  Addr tail = kNullAddr;  // where the next byte goes
  std::uint16_t remaining_cap = 0;
  std::uint16_t num_blocks = 2;

  static constexpr std::uint32_t kMaxBlockBits = 15;
  static constexpr std::uint32_t block_size(std::uint32_t block) noexcept {
    return std::uint32_t{1} << std::min(block, kMaxBlockBits);
  }

  bool is_empty() const noexcept { return head == kNullAddr; }

  void write(std::span<const std::uint8_t> bytes, MemoryArena& arena) {
    // The common case: a few bytes that fit the current block. (Nothing to
    // write must not reach ptr(tail): an empty list has no tail yet.)
    if (!bytes.empty() && bytes.size() <= remaining_cap) [[likely]] {
      copy_short(arena.ptr(tail), bytes.data(), bytes.size());
      tail += static_cast<Addr>(bytes.size());
      remaining_cap = static_cast<std::uint16_t>(remaining_cap - bytes.size());
      return;
    }
    while (!bytes.empty()) {
      if (remaining_cap == 0) add_block(arena);
      const std::size_t n = std::min<std::size_t>(remaining_cap, bytes.size());
      std::memcpy(arena.ptr(tail), bytes.data(), n);
      tail += static_cast<Addr>(n);
      remaining_cap = static_cast<std::uint16_t>(remaining_cap - n);
      bytes = bytes.subspan(n);
    }
  }

  // Appends the low n bytes (1 to 8) of word, little-endian. With eight
  // bytes of room left in the block this is one word store: the bytes past
  // the n written are block space not yet used, overwritten by the next
  // write and never read before.
  [[gnu::always_inline]] void write_word(std::uint64_t word, std::size_t n, MemoryArena& arena) {
    if (remaining_cap >= 8) [[likely]] {
      store_u64_le(arena.ptr(tail), word);
      tail += static_cast<Addr>(n);
      remaining_cap = static_cast<std::uint16_t>(remaining_cap - n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (remaining_cap == 0) add_block(arena);
      *arena.ptr(tail) = static_cast<std::uint8_t>(word >> (8 * i));
      ++tail;
      --remaining_cap;
    }
  }

  // Appends the VInt encoding of value.
  void write_vint(std::uint64_t value, MemoryArena& arena) {
    std::uint8_t buf[VInt::kMaxLen];
    const std::size_t len = VInt::serialize_into_buf(value, buf);
    write({buf, len}, arena);
  }

  // Every byte written so far when they all sit in the first block, where
  // they lie (valid until the next write); empty for an empty list and for
  // a list of several blocks.
  std::span<const std::uint8_t> first_block(const MemoryArena& arena) const noexcept {
    if (head == kNullAddr || num_blocks != 3) return {};
    return {arena.ptr(head), block_size(3) - std::size_t{remaining_cap}};
  }

  // Appends every byte written so far, in order, to out.
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;

  // Bytes written so far.
  std::size_t len() const noexcept;

 private:
  void add_block(MemoryArena& arena);
};

static_assert(sizeof(ExpUnrolledLinkedList) == 12);

}  // namespace sorbix::stacker
