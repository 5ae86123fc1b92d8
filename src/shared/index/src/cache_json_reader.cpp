#include "threadseek/index/cache_manager.h"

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

json::Status decode_time(const json::Value& value, sorbix::DateTime& out) {
  auto text = value.as_string();
  if (!text) return std::unexpected(json::invalid_type(value, "a string"));
  auto parsed = sorbix::DateTime::parse_rfc3339(*text);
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

json::Status decode_file(const json::Value& value, FileMetadata& out) {
  return json::Record("FileMetadata")
      .required("size", out.size)
      .required("modified", [&](const json::Value& v) { return decode_time(v, out.modified); })
      .required("indexed_at", [&](const json::Value& v) { return decode_time(v, out.indexed_at); })
      .required("entry_count", out.entry_count)
      .defaulted("conversation_counts", [&](const json::Value& v) { return decode_counts(v, out.conversation_counts); })
      .defaulted("counts_backfilled", out.counts_backfilled)
      .read(value);
}

json::Status decode_files(const json::Value& value, std::map<std::string, FileMetadata, PathTextLess>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  for (const json::Member& member : *object) {
    FileMetadata file;
    SORBIX_TRY(decode_file(member.value, file));
    out[member.key] = std::move(file);
  }
  return {};
}

// null, as absent, is settings not known.
json::Status decode_settings(const json::Value& value, std::optional<ParserSettings>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  ParserSettings settings;
  SORBIX_TRY(json::Record("ParserSettings")
                 .required("enable_tagging", settings.tagging)
                 .required("tool_input_max_chars", settings.tool_input_max_chars)
                 .required("tool_result_max_chars", settings.tool_result_max_chars)
                 .read(value));
  out = settings;
  return {};
}

json::Status decode_paths(const json::Value& value, std::set<std::string, PathTextLess>& out) {
  std::vector<std::string> paths;
  SORBIX_TRY(json::decode(value, paths));
  out.clear();
  for (std::string& path : paths) out.insert(std::move(path));
  return {};
}

}  // namespace

Result<CacheMetadata> cache_metadata_from_json_generic(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error().to_string());
  CacheMetadata metadata;
  auto ok = json::Record("CacheMetadata")
                .required("indexed_files", [&](const json::Value& v) { return decode_files(v, metadata.indexed_files); })
                .optional("last_full_scan",
                          [&](const json::Value& v) -> json::Status {
                            if (v.is_null()) return {};
                            sorbix::DateTime time;
                            SORBIX_TRY(decode_time(v, time));
                            metadata.last_full_scan = time;
                            return {};
                          })
                .required("total_entries", metadata.total_entries)
                .defaulted("session_counts", [&](const json::Value& v) { return decode_counts(v, metadata.session_counts); })
                .defaulted("document_settings",
                           [&](const json::Value& v) { return decode_settings(v, metadata.document_settings); })
                .defaulted("logs_to_read_again",
                           [&](const json::Value& v) { return decode_paths(v, metadata.logs_to_read_again); })
                .read(*value);
  if (!ok) return fail(ok.error().to_string());
  return metadata;
}

Result<CacheMetadata> cache_metadata_from_json(std::string_view text) {
  if (auto direct = cache_metadata_from_json_direct(text)) return std::move(*direct);
  return cache_metadata_from_json_generic(text);
}

}  // namespace threadseek
