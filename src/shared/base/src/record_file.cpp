/*
 * Closes a record with a line of item count and checksum, and checks one by rebuilding that line.
 */
#include "threadseek/base/record_file.h"

#include <iterator>

#include <fmt/format.h>

#include "threadseek/base/file_io.h"

namespace threadseek {

void seal_record(std::string& text, std::size_t items) {
  // Taken before the line is appended, so it covers the body alone.
  const std::uint64_t checksum = record_checksum(text);
  fmt::format_to(std::back_inserter(text), "end {} {:016x}\n", items, checksum);
}

bool record_sealed(std::string_view text, std::size_t body, std::size_t items) {
  return body <= text.size() &&
         text.substr(body) == fmt::format("end {} {:016x}\n", items, record_checksum(text.substr(0, body)));
}

}  // namespace threadseek
