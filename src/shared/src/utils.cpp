#include "threadseek/shared/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "threadseek/shared/terminal.h"

namespace threadseek {

Result<UtcTime> file_modified_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_error(errno));
  const std::int64_t seconds = info.st_mtim.tv_sec;
  if (seconds < 0) return fail("modification time is before 1970-01-01 00:00:00 UTC");
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  if (seconds > kMaxSeconds) {
    return std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  }
  return UtcTime(std::chrono::seconds(seconds));
}

Result<std::optional<UtcTime>> parse_date_argument(std::optional<std::string_view> text) {
  if (!text) return std::optional<UtcTime>();
  if (auto instant = parse_rfc3339(*text)) return instant;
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
      i += static_cast<std::size_t>(count - 1);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\x1b\\";
  out += terminal_safe_text(label);
  out += "\x1b]8;;\x1b\\";
  return out;
}

std::string terminal_file_link(std::string_view path, std::string_view label) {
  return terminal_file_link(path, label, terminal_supports_hyperlinks());
}

}  // namespace threadseek
