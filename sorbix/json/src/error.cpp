/*
 * Turns a byte offset into a line and column, and builds the texts of an Error with or without its
 * position.
 */
#include "sorbix/json/error.h"

#include <cstring>

#include <fmt/format.h>

#include "sorbix/common/debug_quote.h"

namespace sorbix::json {

Position position_at(std::string_view text, std::size_t offset) noexcept {
  // An offset past the end counts as the end, which keeps the scan inside text.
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

std::string debug_quoted(std::string_view text) { return sorbix::debug_quote(text); }

}  // namespace sorbix::json
