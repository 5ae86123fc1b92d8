// UTF-8 checks for tagging: most messages are pure ASCII, which the scanner
// answers alone, so finding the first non-ASCII byte has to be cheap.

#include <cstdint>
#include <cstring>

#include "tagging_internal.h"

namespace threadseek::tagging_detail {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the well-formed sequence that starts `s`, or 0 with `bad` set to
// the length of the maximal ill-formed subpart there (at least 1), which is
// what one replacement character stands for.
std::size_t sequence_length(std::string_view s, std::size_t& bad) {
  const std::size_t left = s.size();
  const unsigned char lead = byte_at(s, 0);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;       // overlong
    else if (lead == 0xed) hi = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;       // overlong
    else if (lead == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool ok = k < left && (k == 1 ? (byte_at(s, k) >= lo && byte_at(s, k) <= hi)
                                      : (byte_at(s, k) >= 0x80 && byte_at(s, k) <= 0xbf));
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::size_t ascii_prefix_length(std::string_view text) noexcept {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, data + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) return i;
  }
  return size;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (byte_at(text, i) < 0x80) {
      i += ascii_prefix_length(text.substr(i));
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence_length(text.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(text.substr(i), bad);
    if (n > 0) {
      out.append(text.data() + i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      i += bad;
    }
  }
  return out;
}

}  // namespace threadseek::tagging_detail
