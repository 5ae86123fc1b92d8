#pragma once
// MemoryArena: an append-only store of 1 MiB pages addressed by 32-bit
// addresses (page number in the top 12 bits, offset in the low 20). Memory is
// never freed or moved, so addresses and pointers stay valid for the arena's
// life. An allocation never crosses a page boundary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace sorbix::stacker {

using Addr = std::uint32_t;
inline constexpr Addr kNullAddr = 0xFFFF'FFFFu;

// memcpy for the few bytes of a term or an occurrence: overlapping word
// copies instead of a library call. Touches exactly [0, n) of both sides.
inline void copy_short(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

class MemoryArena {
 public:
  static constexpr std::uint32_t kPageBits = 20;
  static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
  static constexpr std::uint32_t kMaxPages = 4096;

  // One zeroed page, nothing used.
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;

  // n bytes (at most one page), zero-filled in a fresh arena; after reset()
  // they hold whatever was there before (the arena's users write what they
  // allocate before they read it). Opens a new page when the last one
  // cannot hold them; the 4,097th page stops the program.
  Addr allocate(std::size_t n) {
    const std::size_t used = used_;
    if (used + n <= kPageSize) [[likely]] {
      used_ = static_cast<std::uint32_t>(used + n);
      return (static_cast<Addr>(pages_.size() - 1) << kPageBits) | static_cast<Addr>(used);
    }
    return add_page(n);
  }

  std::uint8_t* ptr(Addr addr) noexcept { return pages_[addr >> kPageBits] + (addr & (kPageSize - 1)); }
  const std::uint8_t* ptr(Addr addr) const noexcept {
    return pages_[addr >> kPageBits] + (addr & (kPageSize - 1));
  }

  // Unaligned typed access to trivially copyable records.
  template <class T>
  T read(Addr addr) const noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, ptr(addr), sizeof(T));
    return value;
  }
  template <class T>
  void write(Addr addr, const T& value) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr(addr), &value, sizeof(T));
  }

  // Forgets every allocation and starts again from one page, keeping the
  // mapped pages for the next allocations: an arena reused this way (one
  // indexing worker's, segment after segment) does not fault its memory in
  // again. Addresses and mem_usage() follow exactly as in a fresh arena.
  void reset();

  // Number of pages × 1 MiB.
  std::size_t mem_usage() const noexcept { return pages_.size() * kPageSize; }
  std::size_t num_pages() const noexcept { return pages_.size(); }

 private:
  Addr add_page(std::size_t n);
  std::uint8_t* next_chunk_page();

  // One block of memory holding pages: 2 MiB-aligned mappings of growing
  // size that are asked for huge pages (probes of big arenas land anywhere,
  // and 4 KiB pages would cost a TLB miss on most of them and a fault on
  // every first touch).
  struct Block {
    void* base = nullptr;
    std::size_t bytes = 0;  // mapping length
  };
  struct BlockDeleter {
    void operator()(Block* block) const noexcept;
  };

  // Raw page pointers for the address hot path; blocks own them.
  std::vector<std::uint8_t*> pages_;
  std::vector<std::unique_ptr<Block, BlockDeleter>> blocks_;
  std::vector<std::uint8_t*> recycled_;  // pages of the blocks kept by reset(), in order
  std::size_t recycled_next_ = 0;        // the next of them to hand out
  std::uint8_t* chunk_next_ = nullptr;  // next unused page of the last mapping
  std::size_t chunk_left_ = 0;          // pages left there
  std::uint32_t used_ = 0;  // bytes used in the last page
};

}  // namespace sorbix::stacker
