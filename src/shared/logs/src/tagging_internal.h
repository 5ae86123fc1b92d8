#pragma once
// Pieces of message tagging shared by its source files and its tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace threadseek::tagging_detail {

enum class TagTable : std::uint8_t { technology, tool, code_language, code, error };

struct TagRule {
  TagTable table;
  std::string_view tag;      // empty for the code and error patterns
  std::string_view pattern;  // in the tables' own regular-expression syntax
};

// Every rule in table order; at most 64 (one bit each in a match mask).
std::span<const TagRule> tag_rules();

// One rule's pattern in the two forms the matchers run.
struct TranslatedPattern {
  // PCRE2 syntax for UTF mode: word, space and boundary rewritten to the
  // Unicode definitions, searches kept linear in the text length.
  std::string exact;
  // Hyperscan syntax over bytes: matches wherever `exact` can match, and
  // exactly where `exact` matches on ASCII text.
  std::string prefilter;
  bool caseless = false;
};

// Translates a rule pattern. The syntax understood is the small one the
// tables use: a leading "(?i)", literals, "\b", "\w", "\s", "\n", escaped
// punctuation, ".", groups, "|", and the quantifiers "?", "*", "+". Anything
// else is a programming error and aborts.
TranslatedPattern translate_pattern(std::string_view pattern);

}  // namespace threadseek::tagging_detail

namespace threadseek::tagging_detail {

// What a compiled scanner database was built from and for: the patterns it
// holds (a hash over the exact expressions, flags and ids given to the
// compiler), the scanner library's version text and the processor it was
// tuned for. A stored database is used only when every part matches.
struct ScannerFileKey {
  std::uint64_t pattern_hash = 0;
  std::string library_version;
  std::uint32_t tune = 0;
  std::uint64_t cpu_features = 0;

  friend bool operator==(const ScannerFileKey&, const ScannerFileKey&) = default;
};

// The whole stored file for `database` (the library's serialized form) under
// `key`: the layout of docs/formats/tag-scanner.md.
std::string encode_scanner_file(const ScannerFileKey& key, std::string_view database);

// The serialized database held by `file` when it is a whole, undamaged file
// written for exactly `key`; nothing for anything else (short, long, another
// layout, another key, a checksum that does not match).
std::optional<std::string_view> decode_scanner_file(std::string_view file, const ScannerFileKey& key);

// FNV-1a over bytes, continued from `hash`.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL) noexcept;

// Where a scanner database came from.
enum class ScannerOrigin : std::uint8_t {
  none,      // no scanner (not built, or no scanner on this build or processor)
  compiled,  // compiled in this process
  loaded,    // read from the cache folder's stored file
};

// A scanner made the way the process's tagger makes its own, with `folder`
// as its cache folder (empty: none), of `patterns` (in the tables' syntax;
// empty: the tag rules): for tests, which cannot rebuild the process's
// tagger and can save compile time with a few patterns. `masks` gets the
// candidate mask of each text (all bits set when the scan could not run).
ScannerOrigin make_scanner_for_test(const std::filesystem::path& folder, std::span<const std::string_view> patterns,
                                    std::span<const std::string_view> texts, std::vector<std::uint64_t>& masks);

}  // namespace threadseek::tagging_detail
