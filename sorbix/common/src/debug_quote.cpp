/*
 * Turns text into a double-quoted, escaped literal for debug output. ASCII is handled byte by
 * byte, while higher bytes are decoded as UTF-8 and copied through or escaped.
 */
#include "sorbix/common/debug_quote.h"

#include <iterator>

#include <fmt/format.h>

#include "sorbix/common/utf8.h"

namespace sorbix {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const char* const end = text.data() + text.size();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text.data() + i, end, cp);
    // Zero means no code point could be decoded here. Just one byte is consumed, so decoding
    // retries at the next: a lone 0xff becomes \x{ff}.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace sorbix
