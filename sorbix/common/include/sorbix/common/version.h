#pragma once
// The engine version every managed file records, and the index formats this
// engine reads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorbix::json {
class Error;
class Node;
class Value;
class Writer;
}  // namespace sorbix::json

namespace sorbix {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;

  // "Version { major: 0, minor: 22, patch: 1, index_format_version: 6 }".
  std::string debug() const;
  // "0.22.1".
  std::string display() const;

  // Compact JSON, keys in field order:
  // {"major":0,"minor":22,"patch":1,"index_format_version":6}.
  std::string to_json() const;
  void write_json(json::Writer& writer) const;
  // The object form (keys in any order, unknown keys skipped) or the array
  // form of the four values.
  static std::expected<Version, json::Error> from_json(std::string_view text);

  friend bool operator==(const Version&, const Version&) = default;
};

// Record decoders (found by json::Record for Version fields): "missing field
// `minor`", "duplicate field `major`", "invalid length 3, expected struct
// Version with 4 elements", "invalid type: ..., expected struct Version",
// "invalid value: integer `-1`, expected u32".
std::expected<void, json::Error> decode(const json::Value& value, Version& out);
std::expected<void, json::Error> decode(json::Node value, Version& out);

inline constexpr std::uint32_t kIndexFormatVersion = 6;
inline constexpr std::uint32_t kOldestReadableIndexFormat = 4;

// 0.22.1, index format 6.
const Version& engine_version() noexcept;

// Formats 4 to 6.
constexpr bool is_readable_index_format(std::uint32_t format) noexcept {
  return format >= kOldestReadableIndexFormat && format <= kIndexFormatVersion;
}

}  // namespace sorbix
