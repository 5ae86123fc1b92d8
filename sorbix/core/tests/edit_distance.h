#pragma once
// A plain edit distance over characters, the model the Levenshtein automata
// and fuzzy queries are checked against.

#include <algorithm>
#include <string_view>
#include <vector>

#include "sorbix/common/unicode.h"

namespace sorbix::testing {

inline std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(unicode::decode_utf8(text, i));
  return out;
}

// With transpositions, the restricted form: a swapped adjacent pair is one
// edit and is not edited again.
inline unsigned naive_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b, bool transpositions) {
  std::vector<std::vector<unsigned>> d(a.size() + 1, std::vector<unsigned>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<unsigned>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<unsigned>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      if (transpositions && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// True when some prefix of `word` (at a character boundary) is within the
// distance of `query`.
inline bool some_prefix_within(const std::vector<char32_t>& query, const std::vector<char32_t>& word,
                               unsigned distance, bool transpositions) {
  for (std::size_t k = 0; k <= word.size(); ++k) {
    const std::vector<char32_t> head(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(k));
    if (naive_distance(query, head, transpositions) <= distance) return true;
  }
  return false;
}

}  // namespace sorbix::testing
