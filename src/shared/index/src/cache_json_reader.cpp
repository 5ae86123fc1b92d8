/*
 * Turns the text of the cache file into a CacheMetadata, by way of a parsed JSON tree when the
 * direct reader gives the text up. decode_record walks a record's key list and hands each value to
 * the decode_member overload chosen by the member's type. The overloads for the file map and the
 * parser settings call decode_record again, so nested records take the same path. A failure gives
 * the caller an error and no partly filled metadata.
 */
#include "threadseek/index/cache_manager.h"

#include "cache_internal.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/try.h"
#include "sorbix/json/json.h"

namespace threadseek {
namespace json = sorbix::json;

namespace {

// The records of the cache file and their fields' values, each read by the
// member's type.
template <class Record>
json::Status decode_record(const json::Value& value, Record& out);
// These stand ahead of decode_record's definition because lookup by argument types, done when the
// template is instantiated, does not search this unnamed namespace. A record member of a new type
// needs its overload declared here too.
json::Status decode_member(const json::Value& value, std::uint64_t& out);
json::Status decode_member(const json::Value& value, bool& out);
json::Status decode_member(const json::Value& value, sorbix::DateTime& out);
json::Status decode_member(const json::Value& value, std::optional<sorbix::DateTime>& out);
json::Status decode_member(const json::Value& value, std::map<std::string, std::uint64_t>& out);
json::Status decode_member(const json::Value& value, std::map<std::string, FileMetadata, PathTextLess>& out);
json::Status decode_member(const json::Value& value, std::set<std::string, PathTextLess>& out);
json::Status decode_member(const json::Value& value, std::optional<ParserSettings>& out);

json::Status decode_time(const json::Value& value, sorbix::DateTime& out) {
  auto text = value.as_string();
  if (!text) return std::unexpected(json::invalid_type(value, "a string"));
  auto parsed = sorbix::DateTime::parse_rfc3339(*text);
  // The parser's own error is dropped: each string that is no RFC 3339 time gives this same text.
  if (!parsed) return std::unexpected(json::Error::data(fmt::format("input contains invalid characters")));
  out = *parsed;
  return {};
}

json::Status decode_counts(const json::Value& value, std::map<std::string, std::uint64_t>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  out.clear();
  for (const json::Member& member : *object) {
    std::uint64_t count = 0;
    SORBIX_TRY(json::decode(member.value, count));
    out[member.key] = count;
  }
  return {};
}

// Adds to what `out` holds without clearing it; the map is empty here because the metadata is
// freshly made.
json::Status decode_files(const json::Value& value, std::map<std::string, FileMetadata, PathTextLess>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  for (const json::Member& member : *object) {
    // A new record for each file, so that a defaulted key left out of one entry cannot take the
    // value of the entry before.
    FileMetadata file;
    SORBIX_TRY(decode_record(member.value, file));
    out[member.key] = std::move(file);
  }
  return {};
}

// The array is decoded whole before `out` is cleared, so a bad element leaves the set as it was.
// Repeated paths fall together: ["/a", "/a"] gives one entry.
json::Status decode_paths(const json::Value& value, std::set<std::string, PathTextLess>& out) {
  std::vector<std::string> paths;
  SORBIX_TRY(json::decode(value, paths));
  out.clear();
  for (std::string& path : paths) out.insert(std::move(path));
  return {};
}

json::Presence presence_of(index_internal::CacheField field) {
  switch (field) {
    case index_internal::CacheField::Required: return json::Presence::Required;
    case index_internal::CacheField::Optional: return json::Presence::Optional;
    // Shares the return after the switch, which also takes in a field kind added without a case of
    // its own.
    case index_internal::CacheField::Defaulted: break;
  }
  return json::Presence::Defaulted;
}

// A record of the cache file by its one list of keys (cache_keys).
template <class Record>
json::Status decode_record(const json::Value& value, Record& out) {
  json::Record record(index_internal::cache_record_name<Record>());
  // Keys are registered in cache_keys order, which gives a record written as an array its meaning:
  // [true, 100, 200] as ParserSettings is tagging on, 100 input and 200 result characters.
  index_internal::each_cache_key(
      out, [&](std::string_view key, index_internal::CacheField field, auto& member) {
        auto decoder = [&member](const json::Value& v) { return decode_member(v, member); };
        switch (presence_of(field)) {
          case json::Presence::Required: record.required(key, decoder); break;
          case json::Presence::Optional: record.optional(key, decoder); break;
          case json::Presence::Defaulted: record.defaulted(key, decoder); break;
        }
      });
  return record.read(value);
}

json::Status decode_member(const json::Value& value, std::uint64_t& out) { return json::decode(value, out); }
json::Status decode_member(const json::Value& value, bool& out) { return json::decode(value, out); }
json::Status decode_member(const json::Value& value, sorbix::DateTime& out) { return decode_time(value, out); }
// null, as absent, is no time.
json::Status decode_member(const json::Value& value, std::optional<sorbix::DateTime>& out) {
  if (value.is_null()) return {};
  sorbix::DateTime time;
  // Read into a local first, so a malformed time leaves `out` unchanged.
  SORBIX_TRY(decode_time(value, time));
  out = time;
  return {};
}
json::Status decode_member(const json::Value& value, std::map<std::string, std::uint64_t>& out) {
  return decode_counts(value, out);
}
json::Status decode_member(const json::Value& value, std::map<std::string, FileMetadata, PathTextLess>& out) {
  return decode_files(value, out);
}
json::Status decode_member(const json::Value& value, std::set<std::string, PathTextLess>& out) {
  return decode_paths(value, out);
}
// null, as absent, is settings not known.
json::Status decode_member(const json::Value& value, std::optional<ParserSettings>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  ParserSettings settings;
  SORBIX_TRY(decode_record(value, settings));
  out = settings;
  return {};
}

}  // namespace

Result<CacheMetadata> cache_metadata_from_json_generic(std::string_view text) {
  auto value = json::parse(text);
  // The JSON error goes on as plain text, not as an IoError, so is_cache_damage counts it as
  // damage.
  if (!value) return fail(value.error().to_string());
  CacheMetadata metadata;
  auto ok = decode_record(*value, metadata);
  if (!ok) return fail(ok.error().to_string());
  return metadata;
}

// A refusal by the direct reader is not final: the generic reader decides, and its error is the
// one reported. CacheManager::load calls this only after the direct reader has already refused the
// text.
Result<CacheMetadata> cache_metadata_from_json(std::string_view text) {
  if (auto direct = cache_metadata_from_json_direct(text)) return std::move(*direct);
  return cache_metadata_from_json_generic(text);
}

}  // namespace threadseek
