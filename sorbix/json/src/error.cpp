#include "sorbix/json/error.h"

#include <cstring>

#include <fmt/format.h>

#include "utf8.h"

namespace sorbix::json {

Position position_at(std::string_view text, std::size_t offset) noexcept {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - base);
  }
  return {line, offset - line_start};
}

std::string Error::to_string() const {
  if (!has_position()) return message_;
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

std::string Error::debug_string() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quoted(message_), position_.line,
                     position_.column);
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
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
    std::uint32_t cp = 0;
    std::size_t n = detail::decode_utf8(text.data() + i, text.data() + text.size(), cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    } else {
      out.append(text.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace sorbix::json
