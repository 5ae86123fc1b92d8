#pragma once
// The cache file's contents as the writer makes them, for the manager's save.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "threadseek/base/file_io.h"
#include "threadseek/index/cache_manager.h"

namespace threadseek::index_internal {

// The cache's text, out through one buffer of a fixed size, never held
// whole (a megabyte of fresh memory faulted in and unmapped again on every
// save): the file is rewritten by every pass that indexed anything.
FileContents cache_contents(const CacheMetadata& metadata);

}  // namespace threadseek::index_internal

namespace threadseek::index_internal {

// Whether a key of the cache file must be there. Optional and defaulted keys
// read the same from an object (absent: the member keeps its default); the
// generic reader also takes a record given as an array, where an optional
// field must hold its place and a defaulted one may be left off the end.
enum class CacheField : std::uint8_t { Required, Optional, Defaulted };

// One key of a record of the cache file: whether it must be there, and the
// member it is read into.
template <class Record, class Member>
struct CacheKey {
  std::string_view key;
  CacheField presence;
  Member Record::*member;
};
template <class Record, class Member>
constexpr CacheKey<Record, Member> required_key(std::string_view key, Member Record::*member) {
  return {key, CacheField::Required, member};
}
template <class Record, class Member>
constexpr CacheKey<Record, Member> optional_key(std::string_view key, Member Record::*member) {
  return {key, CacheField::Optional, member};
}
template <class Record, class Member>
constexpr CacheKey<Record, Member> defaulted_key(std::string_view key, Member Record::*member) {
  return {key, CacheField::Defaulted, member};
}

// The keys of the cache file's records, in the order they are written, after
// the record's name in the generic reader's errors: the one list both
// readers follow, so that a key cannot be known to one and forgotten by the
// other.
constexpr auto cache_keys(const CacheMetadata*) {
  return std::tuple{std::string_view("CacheMetadata"),
                    required_key("indexed_files", &CacheMetadata::indexed_files),
                    optional_key("last_full_scan", &CacheMetadata::last_full_scan),
                    required_key("total_entries", &CacheMetadata::total_entries),
                    defaulted_key("session_counts", &CacheMetadata::session_counts),
                    defaulted_key("document_settings", &CacheMetadata::document_settings),
                    defaulted_key("logs_to_read_again", &CacheMetadata::logs_to_read_again)};
}
constexpr auto cache_keys(const FileMetadata*) {
  return std::tuple{std::string_view("FileMetadata"),
                    required_key("size", &FileMetadata::size), required_key("modified", &FileMetadata::modified),
                    required_key("indexed_at", &FileMetadata::indexed_at),
                    required_key("entry_count", &FileMetadata::entry_count),
                    defaulted_key("conversation_counts", &FileMetadata::conversation_counts),
                    defaulted_key("counts_backfilled", &FileMetadata::counts_backfilled)};
}
constexpr auto cache_keys(const ParserSettings*) {
  return std::tuple{std::string_view("ParserSettings"), required_key("enable_tagging", &ParserSettings::tagging),
                    required_key("tool_input_max_chars", &ParserSettings::tool_input_max_chars),
                    required_key("tool_result_max_chars", &ParserSettings::tool_result_max_chars)};
}

// The name of `Record` in the generic reader's errors.
template <class Record>
constexpr std::string_view cache_record_name() {
  return std::get<0>(cache_keys(static_cast<const Record*>(nullptr)));
}

// Calls visit(key, presence, member) for each key of `out`'s record, in order.
template <class Record, class Visit>
void each_cache_key(Record& out, Visit&& visit) {
  std::apply([&](std::string_view, const auto&... keys) { (visit(keys.key, keys.presence, out.*(keys.member)), ...); },
             cache_keys(static_cast<const Record*>(nullptr)));
}

}  // namespace threadseek::index_internal
