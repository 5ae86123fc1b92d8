#pragma once
// The largest query text a search takes. Parsing and searching cost grows
// with the text (a phrase of many thousand words, a megabyte of words each
// turned into a term query per default field), and the MCP server answers
// nothing else meanwhile, so a text beyond these bounds is refused before it
// reaches the parser. Both are far above anything typed or pasted as a
// question: a long paragraph is a few hundred words.

#include <cstddef>
#include <string_view>

#include "threadseek/base/error.h"

namespace threadseek {

// Bytes of the query text.
inline constexpr std::size_t kMaxQueryBytes = 64 * 1024;
// Terms of the query text: runs of letters and digits (ASCII letters and
// digits and every byte of a non-ASCII character), which is at least the
// number of tokens any field's analyzer makes of it.
inline constexpr std::size_t kMaxQueryTerms = 1024;

// The number of terms of `query` as counted above.
std::size_t count_query_terms(std::string_view query) noexcept;

// Fails with "Query too long: {} bytes (at most 65536)" or "Query has too many
// terms: {} (at most 1024)" when `query` is above a bound.
Result<void> check_query_size(std::string_view query);

}  // namespace threadseek
