#pragma once
// Model-free labels for a message: technologies and tools it speaks of, the
// languages of its fenced code blocks, whether it holds code and whether it
// speaks of an error. Fixed tables of patterns, compiled once per process on
// first use (the scanner of them read from the cache folder when stored
// there) and shared read-only by every thread afterwards.
//
// Word characters are Unicode's: letters of any script and other alphabetic
// characters, combining marks, decimal digits, connector punctuation and the
// two join controls. White space is Unicode's White_Space. Bytes that are not
// valid UTF-8 read as U+FFFD, which is neither.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "threadseek/logs/message_metadata.h"

namespace threadseek {

// The cache folder in which the compiled pattern scanner is kept, so that
// later processes read it instead of compiling it again (a stored scanner
// made for other patterns, another library version or another processor,
// or damaged, is compiled again and replaced). Only the first tag of the
// process reads it: set it before. Without it the scanner is compiled in
// memory. Nothing is created but the one file, and only in an existing folder.
void set_tag_scanner_folder(const std::filesystem::path& folder);

// The name of the stored scanner in that folder.
inline constexpr std::string_view kScannerFileName = "tag-scanner.db";

// Tags `text` as it is (no lower-casing or normalisation). Never fails;
// safe to call from many threads at once.
MessageMetadata tag_message(std::string_view text);

// tag_message, remembered by text: a text tagged before (a session shown
// again, paged through, or grown by a few messages) is not tagged again.
// The memory keeps the most recently used texts up to a fixed budget of
// bytes (a few MiB), whatever the number of sessions read; safe from many
// threads.
MessageMetadata tag_message_remembered(std::string_view text);

// Adds each called tool not yet among the tool tags, in call order.
void add_called_tools(std::vector<std::string>& tools_mentioned, std::vector<std::string> called);

// The two matchers behind tag_message; both give the same tags. Exposed so
// that tests can compare them and benchmarks can time them.
enum class TaggingMatcher : std::uint8_t {
  // One multi-pattern scan of the bytes; its answer is final for ASCII text,
  // otherwise each pattern it reports is confirmed on its own. Used by
  // tag_message whenever the scanner exists on this build and processor.
  scan_then_confirm,
  // Every pattern searched on its own.
  patterns_only,
};

bool tagging_matcher_available(TaggingMatcher matcher);

// Tags with the given matcher; an unavailable one falls back to patterns_only.
MessageMetadata tag_message_with(TaggingMatcher matcher, std::string_view text);

}  // namespace threadseek
