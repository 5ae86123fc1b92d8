#include "threadseek/logs/escapes.h"

#include <emmintrin.h>

#include <cstddef>
#include <utility>

namespace threadseek {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;

// Whether the C1 control whose second UTF-8 byte is at base[at] (after the
// 0xC2 lead byte) opens a sequence: CSI (only with a parameter byte right
// after it), OSC, DCS, SOS, PM and APC. Other C1 controls are characters.
bool c1_opens_sequence(const unsigned char* base, std::size_t at, std::size_t n) noexcept {
  switch (base[at]) {
    case 0x9B: return at + 1 < n && base[at + 1] >= 0x30 && base[at + 1] <= 0x3F;
    case 0x9D: case 0x90: case 0x98: case 0x9E: case 0x9F: return true;
    default: return false;
  }
}

// Position of the first byte that begins a sequence (an ESC, or the lead byte
// of a C1 control that opens one), or text.size().
std::size_t find_sequence(std::string_view text, std::size_t from) noexcept {
  const auto* const base = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
  const std::size_t n = text.size();
  const auto opens_at = [&](std::size_t at) {
    return base[at] == kEsc || (base[at] == 0xC2 && at + 1 < n && c1_opens_sequence(base, at + 1, n));
  };
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(v, c2))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (opens_at(at)) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
  for (; i < n; ++i) {
    if (opens_at(i)) return i;
  }
  return n;
}

class Stripper {
 public:
  explicit Stripper(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // Appends the kept text to `out`, starting at `first`, the first sequence.
  void run(std::string& out, std::string_view text, std::size_t first) {
    std::size_t copied = 0;
    std::size_t i = first;
    while (i < n_) {
      out.append(text.data() + copied, i - copied);
      i = skip_from(i);
      copied = i;
      i = find_sequence(text, i);
    }
    out.append(text.data() + copied, n_ - copied);
  }

 private:
  // The C1 control at i (0xC2 then 0x80-0x9F), or -1.
  int c1_at(std::size_t i) const noexcept {
    if (i + 1 < n_ && p_[i] == 0xC2 && p_[i + 1] >= 0x80 && p_[i + 1] <= 0x9F) return p_[i + 1];
    return -1;
  }

  // Called where find_sequence stopped; returns the index after the sequence.
  std::size_t skip_from(std::size_t i) const noexcept {
    if (p_[i] == kEsc) {
      if (i + 1 >= n_) return n_;
      const unsigned char next = p_[i + 1];
      switch (next) {
        case '[': return skip_csi(i + 2);
        case ']': return skip_string(i + 2, /*bel_ends=*/true);
        case 'P': case 'X': case '^': case '_': return skip_string(i + 2, false);
        default: break;
      }
      std::size_t j = i + 1;
      while (j < n_ && p_[j] >= 0x20 && p_[j] <= 0x2F) ++j;
      if (j < n_ && p_[j] >= 0x30 && p_[j] <= 0x7E) return j + 1;
      return j;  // broken or lone ESC: the unexpected byte is read again
    }
    switch (c1_at(i)) {
      case 0x9B: return skip_csi(i + 2);
      case 0x9D: return skip_string(i + 2, true);
      default: return skip_string(i + 2, false);  // DCS, SOS, PM, APC
    }
  }

  std::size_t skip_csi(std::size_t j) const noexcept {
    while (j < n_ && p_[j] >= 0x30 && p_[j] <= 0x3F) ++j;
    while (j < n_ && p_[j] >= 0x20 && p_[j] <= 0x2F) ++j;
    if (j < n_ && p_[j] >= 0x40 && p_[j] <= 0x7E) return j + 1;
    return j;
  }

  std::size_t skip_string(std::size_t j, bool bel_ends) const noexcept {
    while (j < n_) {
      const unsigned char b = p_[j];
      if (b == kBel && bel_ends) return j + 1;
      if (b == kCan || b == kSub) return j + 1;
      if (b == kEsc) return j + 1 < n_ && p_[j + 1] == '\\' ? j + 2 : j;
      if (b == '\n' || b == '\r') return j;  // end of line: kept, the string ends unterminated
      if (c1_at(j) == 0x9C) return j + 2;
      ++j;
    }
    return n_;
  }

  const unsigned char* p_;
  std::size_t n_;
};

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Stripper(text).run(out, text, find_sequence(text, 0));
  return out;
}

bool strip_terminal_escapes_in_place(std::string& text) {
  // Every sequence removes at least its first byte, so finding one means the
  // text changes.
  const std::size_t first = find_sequence(text, 0);
  if (first == text.size()) return false;
  std::string out;
  out.reserve(text.size());
  Stripper(text).run(out, text, first);
  text = std::move(out);
  return true;
}

}  // namespace threadseek
