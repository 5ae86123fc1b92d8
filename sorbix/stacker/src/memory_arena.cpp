#include "sorbix/stacker/memory_arena.h"

#include <fmt/core.h>

#include "sorbix/common/assert.h"

namespace sorbix::stacker {
namespace {

std::uint8_t* new_zeroed_page() {
  // calloc hands out untouched zero pages from the OS: no memset pass.
  auto* page = static_cast<std::uint8_t*>(std::calloc(1, MemoryArena::kPageSize));
  if (page == nullptr) panic("MemoryArena: out of memory allocating a page");
  return page;
}

}  // namespace

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  storage_.reserve(16);
  std::uint8_t* page = new_zeroed_page();
  storage_.emplace_back(page);
  pages_.push_back(page);
}

Addr MemoryArena::add_page(std::size_t n) {
  if (n > kPageSize) panic(fmt::format("MemoryArena: allocation of {} bytes exceeds the page size", n));
  const std::size_t page_id = pages_.size();
  SORBIX_ASSERT(page_id < kMaxPages, "assertion failed: page_id < 4096");
  std::uint8_t* page = new_zeroed_page();
  storage_.emplace_back(page);
  pages_.push_back(page);
  used_ = static_cast<std::uint32_t>(n);
  return static_cast<Addr>(page_id) << kPageBits;
}

}  // namespace sorbix::stacker
