#pragma once
// Pieces of message tagging shared by its source files and its tests.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
