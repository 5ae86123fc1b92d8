#include "threadseek/base/path_order.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace threadseek {

bool PathTextLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // The usual case at once: the texts first differ at a byte that is no
  // part of a run of "/" (a shared beginning collapses alike in both).
  // Paths of one folder share long beginnings: compare eight bytes at a time.
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t shared = 0;
  while (shared + 8 <= common) {
    std::uint64_t wa, wb;
    std::memcpy(&wa, a.data() + shared, 8);
    std::memcpy(&wb, b.data() + shared, 8);
    if (wa != wb) {
      const std::uint64_t diff = wa ^ wb;  // the first differing byte: lowest on little-endian machines
      shared += static_cast<std::size_t>(
          (std::endian::native == std::endian::little ? __builtin_ctzll(diff) : __builtin_clzll(diff)) / 8);
      break;
    }
    shared += 8;
  }
  if (shared + 8 > common) {
    while (shared < common && a[shared] == b[shared]) ++shared;
  }
  if (shared < a.size() && shared < b.size() &&
      (shared == 0 || a[shared - 1] != '/' || (a[shared] != '/' && b[shared] != '/'))) {
    const unsigned ua = a[shared] == '/' ? 0u : static_cast<unsigned char>(a[shared]);
    const unsigned ub = b[shared] == '/' ? 0u : static_cast<unsigned char>(b[shared]);
    return ua < ub;
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char ca = a[i], cb = b[j];
    if (ca == '/' && cb == '/') {
      while (i < a.size() && a[i] == '/') ++i;
      while (j < b.size() && b[j] == '/') ++j;
      continue;
    }
    if (ca != cb) {
      const unsigned ua = ca == '/' ? 0u : static_cast<unsigned char>(ca);
      const unsigned ub = cb == '/' ? 0u : static_cast<unsigned char>(cb);
      return ua < ub;
    }
    ++i;
    ++j;
  }
  return i == a.size() && j < b.size();
}

}  // namespace threadseek
