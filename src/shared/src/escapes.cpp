#include "threadseek/shared/escapes.h"

#include <emmintrin.h>

#include <cstddef>
#include <utility>

namespace threadseek {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;

// Bytes that can begin something to remove: C0 controls other than tab and
// line feed, DEL, and 0xC2 (the lead byte of every C1 control).
bool may_start_removal(unsigned char b) noexcept {
  return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F || b == 0xC2;
}

// Position of the first byte that may begin a removal, or text.size().
std::size_t find_candidate(std::string_view text, std::size_t from) noexcept {
  const auto* const base = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
  const std::size_t n = text.size();
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    // Unsigned v < 0x20 via a signed compare on sign-flipped values.
    const __m128i low = _mm_cmplt_epi8(_mm_xor_si128(v, sign), _mm_xor_si128(below, sign));
    const __m128i keep = _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf));
    const __m128i hit = _mm_or_si128(_mm_andnot_si128(keep, low),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c2)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      // 0xC2 followed by a byte outside 0x80-0x9F is an ordinary character.
      if (base[at] == 0xC2 && !(at + 1 < n && base[at + 1] >= 0x80 && base[at + 1] <= 0x9F)) {
        i = at + 1;
        continue;
      }
      return at;
    }
    i += 16;
  }
  for (; i < n; ++i) {
    const unsigned char b = base[i];
    if (!may_start_removal(b)) continue;
    if (b == 0xC2 && !(i + 1 < n && base[i + 1] >= 0x80 && base[i + 1] <= 0x9F)) continue;
    return i;
  }
  return n;
}

class Stripper {
 public:
  explicit Stripper(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // Appends the kept text to `out`.
  void run(std::string& out, std::string_view text) {
    std::size_t copied = 0;
    std::size_t i = find_candidate(text, 0);
    while (i < n_) {
      out.append(text.data() + copied, i - copied);
      i = skip_from(i);
      copied = i;
      i = find_candidate(text, i);
    }
    out.append(text.data() + copied, n_ - copied);
  }

 private:
  // The C1 control at i (0xC2 then 0x80-0x9F), or -1.
  int c1_at(std::size_t i) const noexcept {
    if (i + 1 < n_ && p_[i] == 0xC2 && p_[i + 1] >= 0x80 && p_[i + 1] <= 0x9F) return p_[i + 1];
    return -1;
  }

  // Called at a byte that begins a removal; returns the index after it.
  std::size_t skip_from(std::size_t i) const noexcept {
    const unsigned char b = p_[i];
    if (b == kEsc) {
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
    const int c1 = c1_at(i);
    if (c1 >= 0) {
      switch (c1) {
        case 0x9B: return skip_csi(i + 2);
        case 0x9D: return skip_string(i + 2, true);
        case 0x90: case 0x98: case 0x9E: case 0x9F: return skip_string(i + 2, false);
        default: return i + 2;
      }
    }
    return i + 1;  // another C0 control or DEL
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
  Stripper(text).run(out, text);
  return out;
}

bool strip_terminal_escapes_in_place(std::string& text) {
  if (find_candidate(text, 0) == text.size()) return false;
  std::string out;
  out.reserve(text.size());
  Stripper(text).run(out, text);
  text = std::move(out);
  return true;
}

}  // namespace threadseek
