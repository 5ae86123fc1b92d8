#pragma once
// Builds the Levenshtein DFAs of fuzzy term queries (levenshtein_automaton.h).
//
// A DFA built for a text accepts exactly the UTF-8 byte strings whose
// characters are within the builder's distance of the text's characters
// (insertions, deletions, substitutions; with transposition_cost_one, a swap
// of two adjacent characters is one edit, the restricted Damerau distance).
// The prefix DFA accepts every string that begins with such a string.
//
// Construction: the states are the rows of the edit-distance table, clipped
// at distance + 1, each with the row of pending transpositions, kept as the
// band of 2 * distance + 1 cells that can still be within the distance (so a
// state and a step cost the band, not the text); a character moves a row to
// the next, and characters that occur nowhere in the band all move it alike,
// so each state has a handful of distinct successors. Expect some 30 states
// (of 1 KiB of transitions each) per character of the text. The character DFA is then spelled out over UTF-8 bytes: the
// bytes of a character that matters lead through their own states, any other
// well-formed sequence (lead byte, then its continuation bytes) leads to the
// "other character" successor, and malformed bytes to the dead state.
//
// Builders hold no state beyond their settings; shared() hands out one per
// (distance, transposition) for the whole process, made on first use.

#include <cstdint>
#include <string_view>

#include "termdict/levenshtein_automaton.h"

namespace sorbix::termdict {

class LevenshteinAutomatonBuilder {
 public:
  static constexpr std::uint8_t kMaxDistance = 2;

  // REQUIRES: max_distance <= kMaxDistance (stops the program otherwise).
  LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one);

  // The process-wide builder of these settings (thread-safe first use).
  // REQUIRES: max_distance <= kMaxDistance.
  static const LevenshteinAutomatonBuilder& shared(std::uint8_t max_distance, bool transposition_cost_one);

  std::uint8_t max_distance() const noexcept { return max_distance_; }
  bool transposition_cost_one() const noexcept { return transposition_cost_one_; }

  // The text is read as UTF-8 (bytes that are not UTF-8 count as U+FFFD).
  LevenshteinDfa build_dfa(std::string_view text) const;
  LevenshteinDfa build_prefix_dfa(std::string_view text) const;

 private:
  LevenshteinDfa build(std::string_view text, bool prefix) const;

  std::uint8_t max_distance_;
  bool transposition_cost_one_;
};

}  // namespace sorbix::termdict
