#include "sorbix/stacker/expull.h"

#include "sorbix/common/assert.h"

namespace sorbix::stacker {

void ExpUnrolledLinkedList::add_block(MemoryArena& arena) {
  SORBIX_ASSERT(num_blocks < 0xFFFF, "ExpUnrolledLinkedList: block count overflow");
  ++num_blocks;
  const std::uint32_t size = block_size(num_blocks);
  const Addr addr = arena.allocate(size + 4);
  if (head == kNullAddr) {
    head = addr;
  } else {
    // tail sits on the link slot right after the full block.
    store_u32_le(arena.ptr(tail), addr);
  }
  tail = addr;
  // Block sizes stop at 32 KiB, so the cap always fits u16.
  remaining_cap = static_cast<std::uint16_t>(size);
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const {
  if (head == kNullAddr) return;
  out.reserve(out.size() + len());
  Addr addr = head;
  for (std::uint32_t block = 3; block < num_blocks; ++block) {
    const std::uint32_t size = block_size(block);
    const std::uint8_t* p = arena.ptr(addr);
    out.insert(out.end(), p, p + size);
    addr = load_u32_le(p + size);
  }
  const std::uint32_t last = block_size(num_blocks) - remaining_cap;
  const std::uint8_t* p = arena.ptr(addr);
  out.insert(out.end(), p, p + last);
}

std::size_t ExpUnrolledLinkedList::len() const noexcept {
  if (head == kNullAddr) return 0;
  // Blocks 3..15 double (8 + 16 + ... = 2^(k+1) - 8), later ones hold 32 KiB.
  const std::uint32_t doubling_end = std::min<std::uint32_t>(num_blocks, kMaxBlockBits);
  std::size_t total = (std::size_t{1} << (doubling_end + 1)) - 8;
  if (num_blocks > kMaxBlockBits) total += std::size_t{num_blocks - kMaxBlockBits} << kMaxBlockBits;
  return total - remaining_cap;
}

}  // namespace sorbix::stacker
