#pragma once
// The cache file's contents as the writer makes them, for the manager's save.

#include <cstdint>
#include <string_view>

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

// The keys of the cache file's records, with the member each is read into,
// in the order they are written: the one list both readers follow, so that a
// key cannot be known to one and forgotten by the other. `fields(out,
// visit)` calls visit(key, presence, member) for each field of `out`;
// `kName` is the record's name in the generic reader's errors.
template <class Record>
struct CacheRecord;

template <>
struct CacheRecord<CacheMetadata> {
  static constexpr std::string_view kName = "CacheMetadata";
  template <class Visit>
  static void fields(CacheMetadata& out, Visit&& visit) {
    visit("indexed_files", CacheField::Required, out.indexed_files);
    visit("last_full_scan", CacheField::Optional, out.last_full_scan);
    visit("total_entries", CacheField::Required, out.total_entries);
    visit("session_counts", CacheField::Defaulted, out.session_counts);
    visit("document_settings", CacheField::Defaulted, out.document_settings);
    visit("logs_to_read_again", CacheField::Defaulted, out.logs_to_read_again);
  }
};

template <>
struct CacheRecord<FileMetadata> {
  static constexpr std::string_view kName = "FileMetadata";
  template <class Visit>
  static void fields(FileMetadata& out, Visit&& visit) {
    visit("size", CacheField::Required, out.size);
    visit("modified", CacheField::Required, out.modified);
    visit("indexed_at", CacheField::Required, out.indexed_at);
    visit("entry_count", CacheField::Required, out.entry_count);
    visit("conversation_counts", CacheField::Defaulted, out.conversation_counts);
    visit("counts_backfilled", CacheField::Defaulted, out.counts_backfilled);
  }
};

template <>
struct CacheRecord<ParserSettings> {
  static constexpr std::string_view kName = "ParserSettings";
  template <class Visit>
  static void fields(ParserSettings& out, Visit&& visit) {
    visit("enable_tagging", CacheField::Required, out.tagging);
    visit("tool_input_max_chars", CacheField::Required, out.tool_input_max_chars);
    visit("tool_result_max_chars", CacheField::Required, out.tool_result_max_chars);
  }
};

}  // namespace threadseek::index_internal
