#include "sorbix/stacker/memory_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include <fmt/core.h>

#include "sorbix/common/assert.h"

namespace sorbix::stacker {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMaxChunkPages = 32;

}  // namespace

void MemoryArena::BlockDeleter::operator()(Block* block) const noexcept {
  munmap(block->base, block->bytes);
  delete block;
}

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  // The first mapping is backed one 4 KiB page at a time, as it is touched:
  // many arenas never hold more than a few kilobytes (the column-name maps
  // of a segment, every arena of a small update), and a huge page would
  // zero 2 MiB for each of them. The mappings that follow it, made only
  // once an arena outgrows the first, sit on huge pages.
  pages_.push_back(next_chunk_page());
}

void MemoryArena::reset() {
  recycled_.clear();
  for (const auto& block : blocks_) {
    auto* base = static_cast<std::uint8_t*>(block->base);
    for (std::size_t at = 0; at + kPageSize <= block->bytes; at += kPageSize) recycled_.push_back(base + at);
  }
  recycled_next_ = 0;
  // Every page of the last mapping is in the recycled list now.
  chunk_next_ = nullptr;
  chunk_left_ = 0;
  pages_.clear();
  pages_.push_back(next_chunk_page());
  used_ = 0;
}

std::uint8_t* MemoryArena::next_chunk_page() {
  if (recycled_next_ < recycled_.size()) return recycled_[recycled_next_++];
  if (chunk_left_ == 0) {
    // Chunks double with the arena (2, 4, ... 32 pages); mapped memory is
    // zero and only backed once touched.
    const std::size_t pages = std::min(kMaxChunkPages, std::max<std::size_t>(2, pages_.size()));
    const std::size_t bytes = pages * kPageSize;
    const std::size_t mapped = bytes + kHugePage;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // As an allocation that fails: the indexing worker it stops reports it.
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Trim to a 2 MiB-aligned range so the chunk can sit on huge pages.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::size_t head = aligned - start;
    if (head > 0) munmap(raw, head);
    const std::size_t tail = mapped - head - bytes;
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    auto* base = reinterpret_cast<std::uint8_t*>(aligned);
    if (!blocks_.empty()) (void)madvise(base, bytes, MADV_HUGEPAGE);
    blocks_.emplace_back(new Block{base, bytes});
    chunk_next_ = base;
    chunk_left_ = pages;
  }
  std::uint8_t* page = chunk_next_;
  chunk_next_ += kPageSize;
  --chunk_left_;
  return page;
}

Addr MemoryArena::add_page(std::size_t n) {
  if (n > kPageSize) panic(fmt::format("MemoryArena: allocation of {} bytes exceeds the page size", n));
  const std::size_t page_id = pages_.size();
  SORBIX_ASSERT(page_id < kMaxPages, "assertion failed: page_id < 4096");
  pages_.push_back(next_chunk_page());
  used_ = static_cast<std::uint32_t>(n);
  return static_cast<Addr>(page_id) << kPageBits;
}

}  // namespace sorbix::stacker
