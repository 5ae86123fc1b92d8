#pragma once
// Exclusion patterns: regular expressions from the settings, the command line
// and the MCP client, matched against project names and folders. They come
// from outside, so every match runs under PCRE2's match and depth limits: a
// pattern that would backtrack without end stops at the limit instead of
// hanging the search, and the text it gave up on counts as excluded. All
// three callers compile through this one helper.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "threadseek/base/error.h"

namespace threadseek {

class ExcludeRegex {
 public:
  // Compiles `pattern` (UTF-8, default options). Fails with
  // "invalid exclude pattern '{pattern}'" whose cause is the engine's message.
  static Result<ExcludeRegex> compile(std::string_view pattern);

  ExcludeRegex(ExcludeRegex&&) noexcept;
  ExcludeRegex& operator=(ExcludeRegex&&) noexcept;
  ~ExcludeRegex();

  // Whether the pattern matches anywhere in `text` (invalid UTF-8 in the
  // text matches nothing but itself is no error). A match that reaches the
  // engine's limits counts as a match: an exclusion the engine cannot decide
  // excludes, so the filter never shows what the user asked to hide, never
  // fails and never hangs. Logged once per pattern, and seen in gave_up().
  bool is_match(std::string_view text) const;

  // What one run of the pattern over `text` found, nothing logged or noted:
  // a search that decides once per distinct text says a give-up only where
  // is_match on its hits would have (note_gave_up).
  enum class Verdict : std::uint8_t { NoMatch, Match, GaveUp };
  Verdict run(std::string_view text) const;
  // The give-up of a run, as is_match logs and notes it (once per pattern).
  void note_gave_up() const;

  // Whether some is_match call of this pattern reached the engine's limits.
  bool gave_up() const noexcept;
  // How many texts the pattern has been run on.
  std::uint64_t runs() const noexcept;

  const std::string& pattern() const noexcept;

 private:
  struct Impl;
  explicit ExcludeRegex(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// The merged list of patterns in force for one search: the settings' first,
// then the request's, each list in its own order.
struct ExcludePatterns {
  std::vector<std::string> patterns;
  std::vector<ExcludeRegex> regexes;
};

// Compiles `settings_patterns` then `request_patterns`; the first that does
// not compile ends it with that error.
Result<ExcludePatterns> compile_exclude_patterns(std::span<const std::string> settings_patterns,
                                                 std::span<const std::string> request_patterns);

}  // namespace threadseek
