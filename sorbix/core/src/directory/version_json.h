#pragma once
// The JSON form of the engine version, as every managed file's footer
// records it. It lives with the footer rather than beside Version itself, so
// that sorbix/common stays below the JSON module.

#include <expected>
#include <string>
#include <string_view>

#include "sorbix/common/version.h"
#include "sorbix/json/decode.h"
#include "sorbix/json/document.h"
#include "sorbix/json/writer.h"

namespace sorbix {

// Compact JSON, keys in field order:
// {"major":0,"minor":22,"patch":1,"index_format_version":6}.
std::string version_to_json(const Version& version);
void write_version_json(const Version& version, json::Writer& writer);

// The object form (keys in any order, unknown keys skipped) or the array form
// of the four values.
std::expected<Version, json::Error> version_from_json(std::string_view text);

// Record decoders (found by json::Record for Version fields): "missing field
// `minor`", "duplicate field `major`", "invalid length 3, expected struct
// Version with 4 elements", "invalid type: ..., expected struct Version",
// "invalid value: integer `-1`, expected u32".
std::expected<void, json::Error> decode(const json::Value& value, Version& out);
std::expected<void, json::Error> decode(json::Node value, Version& out);

}  // namespace sorbix
