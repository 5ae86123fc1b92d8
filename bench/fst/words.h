#pragma once
// Deterministic word lists for the FST and term dictionary benchmarks:
// syllable words of 2 to 14 bytes with a sprinkling of digits, the shape of
// the terms a text field collects.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bench_words {

inline std::vector<std::string> sorted_distinct_words(std::size_t n, std::uint64_t seed = 7) {
  static const char* const kSyllables[] = {
      "a",  "e",   "i",  "o",   "u",  "ka", "ri", "to", "ne", "sa", "mi", "lo", "ve", "ur", "in",
      "st", "ing", "er", "ion", "th", "pre", "con", "al", "re", "de", "x",  "qu", "ph", "ly", "ed"};
  constexpr std::size_t kCount = sizeof(kSyllables) / sizeof(kSyllables[0]);
  std::mt19937_64 rng(seed);
  std::vector<std::string> words;
  words.reserve(n + n / 4);
  while (words.size() < n + n / 4) {
    std::string w;
    const std::size_t parts = 1 + rng() % 5;
    for (std::size_t i = 0; i < parts; ++i) w += kSyllables[rng() % kCount];
    if (rng() % 8 == 0) w += std::to_string(rng() % 1000);
    if (w.size() > 14) w.resize(14);
    words.push_back(std::move(w));
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  // Keep n spread over the whole range.
  if (words.size() > n) {
    std::vector<std::string> kept;
    kept.reserve(n);
    const double step = static_cast<double>(words.size()) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) kept.push_back(std::move(words[static_cast<std::size_t>(i * step)]));
    words = std::move(kept);
  }
  return words;
}

}  // namespace bench_words
