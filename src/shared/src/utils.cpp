/*
 * Reads file modification times, parses date arguments and builds terminal hyperlinks. Times and
 * dates become sorbix::DateTime, and an argument may be a full timestamp or a bare day. Links are
 * written as OSC 8 escape sequences, with control characters in the path percent-encoded and the
 * label passed through terminal_safe_text.
 */
#include "threadseek/shared/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "threadseek/shared/terminal.h"

namespace threadseek {

Result<sorbix::DateTime> file_modified_time(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so the time is that of the target; only its whole seconds are
  // used.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_error(errno));
  return modified_time_from_seconds(info.st_mtim.tv_sec);
}

Result<sorbix::DateTime> modified_time_from_seconds(std::int64_t seconds) {
  if (seconds < 0) return fail("modification time is before 1970-01-01 00:00:00 UTC");
  if (auto time = sorbix::DateTime::from_timestamp_secs(seconds)) return *time;
  // When from_timestamp_secs gives no value, the current time, cut to whole seconds, stands in
  // instead of an error.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return sorbix::DateTime::from_timestamp_nanos(
      std::chrono::duration_cast<std::chrono::seconds>(now).count() * 1'000'000'000);
}

std::optional<sorbix::DateTime> parse_calendar_date(std::string_view text) noexcept {
  std::size_t pos = 0;
  // Takes up to max_digits digits from the shared position and succeeds if there were at least
  // min_digits.
  auto number = [&](std::size_t min_digits, std::size_t max_digits, std::uint32_t& out) {
    const std::size_t first = pos;
    std::uint32_t value = 0;
    while (pos < text.size() && pos - first < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    out = value;
    return pos - first >= min_digits;
  };
  // Moves on even when the character is no dash, which does no harm because a failure ends the
  // whole parse.
  auto dash = [&] { return pos < text.size() && text[pos++] == '-'; };
  std::uint32_t year = 0;
  sorbix::CivilDateTime civil;
  if (!number(4, 4, year) || !dash() || !number(1, 2, civil.month) || !dash() || !number(1, 2, civil.day) ||
      pos != text.size()) {
    return std::nullopt;
  }
  civil.year = year;
  // Only digit counts and dashes were checked above; a month such as 13 reaches from_utc
  // unchanged.
  return sorbix::DateTime::from_utc(civil);
}

Result<std::optional<sorbix::DateTime>> parse_date_argument(std::optional<std::string_view> text) {
  // No argument is a success with an empty optional, distinct from the error for text that neither
  // parser accepts.
  if (!text) return std::optional<sorbix::DateTime>();
  if (auto instant = sorbix::DateTime::parse_rfc3339(*text)) return instant;
  if (auto day = parse_calendar_date(*text)) return day;
  return fail(fmt::format("Invalid date '{}': use YYYY-MM-DD or ISO 8601", *text));
}

std::string terminal_file_link(std::string_view path, std::string_view label, bool hyperlinks) {
  if (!hyperlinks) return terminal_safe_text(label);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\x1b]8;;file:///";
  const std::string valid = lossy_utf8(path);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // U+0080 to U+009F are encoded as C2 followed by 80 to 9F, so both bytes have to be tested and
    // escaped together: U+0085 becomes "%C2%85". Other multi-byte characters pass unchanged.
    const bool c1 = c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      const int count = c1 ? 2 : 1;
      for (int k = 0; k < count; ++k) {
        const auto b = static_cast<unsigned char>(valid[i + static_cast<std::size_t>(k)]);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      // Skips the second byte of a pair; the loop's own step covers the first.
      i += static_cast<std::size_t>(count - 1);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\x1b\\";
  out += terminal_safe_text(label);
  // An empty target closes the link, so text printed later is not part of it.
  out += "\x1b]8;;\x1b\\";
  return out;
}

std::string terminal_file_link(std::string_view path, std::string_view label) {
  return terminal_file_link(path, label, terminal_supports_hyperlinks());
}

}  // namespace threadseek
