#pragma once
// The engine version every managed file records, and the index formats this
// engine reads. Its JSON form is the footer's (core/src/directory/version_json.h).

#include <cstdint>
#include <string>
#include <string_view>

namespace sorbix {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;

  // "Version { major: 0, minor: 22, patch: 1, index_format_version: 6 }".
  std::string debug() const;

  friend bool operator==(const Version&, const Version&) = default;
};

inline constexpr std::uint32_t kIndexFormatVersion = 6;
inline constexpr std::uint32_t kOldestReadableIndexFormat = 4;

// 0.22.1, index format 6.
const Version& engine_version() noexcept;

// Formats 4 to 6.
constexpr bool is_readable_index_format(std::uint32_t format) noexcept {
  return format >= kOldestReadableIndexFormat && format <= kIndexFormatVersion;
}

}  // namespace sorbix
