#include "sorbix/termdict/levenshtein_builder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorbix/common/assert.h"
#include "sorbix/common/unicode.h"

namespace sorbix::termdict {
namespace {

// A character that equals no character of any text.
constexpr char32_t kOtherCharacter = 0xFFFFFFFF;

// One state of the character-level DFA: a row of the edit-distance table
// (distance to each prefix of the text, clipped at max + 1) and the
// transpositions pending for the next character.
struct CharState {
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> pending;
  bool sink = false;  // prefix mode: a prefix already matched, all is accepted
  std::uint8_t sink_distance = 0;
  std::vector<std::pair<char32_t, std::int32_t>> successors;  // characters that matter
  std::int32_t other = -1;                                    // every other character; -1: dead
};

class CharDfaBuilder {
 public:
  CharDfaBuilder(std::vector<char32_t> text, std::uint8_t max_distance, bool transpositions, bool prefix)
      : text_(std::move(text)),
        m_(text_.size()),
        max_(max_distance),
        clip_(static_cast<std::uint8_t>(max_distance + 1)),
        transpositions_(transpositions),
        prefix_(prefix) {}

  std::vector<CharState> build(std::int32_t& initial) {
    std::vector<std::uint8_t> row(m_ + 1);
    for (std::size_t i = 0; i <= m_; ++i) row[i] = static_cast<std::uint8_t>(std::min<std::size_t>(i, clip_));
    initial = intern(std::move(row), std::vector<std::uint8_t>(m_ + 1, clip_));
    for (std::size_t s = 0; s < states_.size(); ++s) {
      if (states_[s].sink) continue;
      std::vector<char32_t> chars = relevant_characters(states_[s]);
      for (const char32_t c : chars) {
        auto [next_row, next_pending] = step(states_[s], c);
        const std::int32_t target = intern(std::move(next_row), std::move(next_pending));
        states_[s].successors.emplace_back(c, target);
      }
      auto [other_row, other_pending] = step(states_[s], kOtherCharacter);
      const std::int32_t other = intern(std::move(other_row), std::move(other_pending));
      states_[s].other = other;
    }
    return std::move(states_);
  }

 private:
  // The characters whose successor may differ from that of a character
  // absent from the text: those at positions where the row is still live.
  std::vector<char32_t> relevant_characters(const CharState& s) const {
    std::vector<char32_t> chars;
    for (std::size_t i = 1; i <= m_; ++i) {
      if (s.row[i - 1] <= max_) chars.push_back(text_[i - 1]);
      if (transpositions_ && i >= 2) {
        if (s.pending[i] <= max_) chars.push_back(text_[i - 2]);
        if (s.row[i - 2] < max_) chars.push_back(text_[i - 1]);
      }
    }
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    return chars;
  }

  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> step(const CharState& s, char32_t c) const {
    std::vector<std::uint8_t> row(m_ + 1);
    std::vector<std::uint8_t> pending(m_ + 1, clip_);
    auto clip = [&](unsigned v) { return static_cast<std::uint8_t>(std::min<unsigned>(v, clip_)); };
    row[0] = clip(s.row[0] + 1u);
    for (std::size_t i = 1; i <= m_; ++i) {
      unsigned v = s.row[i - 1] + (text_[i - 1] == c ? 0u : 1u);
      v = std::min(v, row[i - 1] + 1u);
      v = std::min(v, s.row[i] + 1u);
      if (transpositions_ && i >= 2 && text_[i - 2] == c) v = std::min<unsigned>(v, s.pending[i]);
      row[i] = clip(v);
      // A swap needs this character at position i and the next one at
      // position i - 1: it costs one edit over the row before this character.
      if (transpositions_ && i >= 2 && text_[i - 1] == c) pending[i] = clip(s.row[i - 2] + 1u);
    }
    return {std::move(row), std::move(pending)};
  }

  // The id of the state, -1 for the dead state (no cell within the distance
  // means nothing can match any more; pending swaps never undercut the row).
  std::int32_t intern(std::vector<std::uint8_t> row, std::vector<std::uint8_t> pending) {
    if (*std::min_element(row.begin(), row.end()) > max_) return -1;
    if (prefix_ && row[m_] <= max_) {
      std::int32_t& sink = sinks_[row[m_]];
      if (sink < 0) {
        sink = static_cast<std::int32_t>(states_.size());
        CharState state;
        state.sink = true;
        state.sink_distance = row[m_];
        state.row = std::move(row);
        states_.push_back(std::move(state));
      }
      return sink;
    }
    std::string key(row.begin(), row.end());
    key.append(pending.begin(), pending.end());
    const auto [it, inserted] = ids_.try_emplace(std::move(key), static_cast<std::int32_t>(states_.size()));
    if (inserted) {
      CharState state;
      state.row = std::move(row);
      state.pending = std::move(pending);
      states_.push_back(std::move(state));
    }
    return it->second;
  }

  std::vector<char32_t> text_;
  std::size_t m_;
  std::uint8_t max_;
  std::uint8_t clip_;
  bool transpositions_;
  bool prefix_;
  std::vector<CharState> states_;
  std::unordered_map<std::string, std::int32_t> ids_;
  std::array<std::int32_t, LevenshteinAutomatonBuilder::kMaxDistance + 1> sinks_{-1, -1, -1};
};

// The number of bytes of a UTF-8 sequence that starts with this lead byte, 0
// for a byte that cannot start one.
constexpr std::size_t sequence_length(std::uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 0;
}

// Spells the character DFA out over bytes.
class ByteDfaBuilder {
 public:
  ByteDfaBuilder(const std::vector<CharState>& chars, std::uint8_t max_distance) : chars_(chars) {
    add_state({false, static_cast<std::uint8_t>(max_distance + 1)});  // the dead state
    for (const CharState& c : chars_) {
      if (c.sink) {
        add_state({true, c.sink_distance});
      } else {
        const std::uint8_t last = c.row.back();
        const std::uint8_t lowest = *std::min_element(c.row.begin(), c.row.end());
        add_state(last <= max_distance ? LevenshteinDfa::Distance{true, last} : LevenshteinDfa::Distance{false, lowest});
      }
    }
    for (std::size_t s = 0; s < chars_.size(); ++s) fill_char_state(s);
  }

  LevenshteinDfa finish(std::int32_t initial) && {
    return LevenshteinDfa(byte_id(initial), std::move(transitions_), std::move(distances_));
  }

 private:
  static std::uint32_t byte_id(std::int32_t char_state) noexcept {
    return char_state < 0 ? LevenshteinDfa::kDeadState : static_cast<std::uint32_t>(char_state) + 1;
  }

  std::uint32_t add_state(LevenshteinDfa::Distance distance) {
    distances_.push_back(distance);
    transitions_.resize(distances_.size() * 256, LevenshteinDfa::kDeadState);
    return static_cast<std::uint32_t>(distances_.size() - 1);
  }

  void set(std::uint32_t state, std::size_t byte, std::uint32_t target) {
    transitions_[std::size_t{state} * 256 + byte] = target;
  }

  // Reads k more continuation bytes, then goes to target.
  std::uint32_t skip(std::uint32_t target, std::size_t k) {
    if (target == LevenshteinDfa::kDeadState || k == 0) return target;
    const auto key = (std::uint64_t{target} << 2) | k;
    if (const auto it = skips_.find(key); it != skips_.end()) return it->second;
    const std::uint32_t next = skip(target, k - 1);
    const std::uint32_t id = add_state({false, 0});
    for (std::size_t b = 0x80; b < 0xC0; ++b) set(id, b, next);
    skips_.emplace(key, id);
    return id;
  }

  struct Encoded {
    std::string bytes;
    std::uint32_t target;
  };

  void fill_char_state(std::size_t s) {
    const CharState& c = chars_[s];
    const std::uint32_t id = byte_id(static_cast<std::int32_t>(s));
    if (c.sink) {
      for (std::size_t b = 0; b < 256; ++b) set(id, b, id);
      return;
    }
    const std::uint32_t other = byte_id(c.other);
    std::vector<Encoded> encoded;
    for (const auto& [ch, target] : c.successors) {
      std::string bytes;
      unicode::append_utf8(ch, bytes);
      encoded.push_back({std::move(bytes), byte_id(target)});
    }
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t len = sequence_length(static_cast<std::uint8_t>(b));
      if (len == 0) continue;
      const std::string prefix(1, static_cast<char>(b));
      set(id, b, sequence_state(prefix, len, encoded, other));
    }
  }

  // The state after the bytes of `prefix` (a lead byte and maybe some
  // continuation bytes) of a sequence of `len` bytes.
  std::uint32_t sequence_state(const std::string& prefix, std::size_t len, const std::vector<Encoded>& encoded,
                               std::uint32_t other) {
    if (prefix.size() == len) {
      for (const Encoded& e : encoded) {
        if (e.bytes == prefix) return e.target;
      }
      return other;
    }
    const bool shared = std::any_of(encoded.begin(), encoded.end(), [&](const Encoded& e) {
      return e.bytes.size() == len && e.bytes.compare(0, prefix.size(), prefix) == 0;
    });
    if (!shared) return skip(other, len - prefix.size());
    const std::uint32_t id = add_state({false, 0});
    for (std::size_t b = 0x80; b < 0xC0; ++b) {
      const std::uint32_t next = sequence_state(prefix + static_cast<char>(b), len, encoded, other);
      set(id, b, next);
    }
    return id;
  }

  const std::vector<CharState>& chars_;
  std::vector<std::uint32_t> transitions_;
  std::vector<LevenshteinDfa::Distance> distances_;
  std::unordered_map<std::uint64_t, std::uint32_t> skips_;
};

}  // namespace

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  SORBIX_ASSERT(max_distance <= kMaxDistance, "Levenshtein automata are built for distances up to 2");
}

const LevenshteinAutomatonBuilder& LevenshteinAutomatonBuilder::shared(std::uint8_t max_distance,
                                                                      bool transposition_cost_one) {
  SORBIX_ASSERT(max_distance <= kMaxDistance, "Levenshtein automata are built for distances up to 2");
  // Function-local statics: made on first use, safely under concurrent first
  // use, and kept for the life of the process.
  static const std::array<LevenshteinAutomatonBuilder, 6> builders = {
      LevenshteinAutomatonBuilder(0, false), LevenshteinAutomatonBuilder(0, true),
      LevenshteinAutomatonBuilder(1, false), LevenshteinAutomatonBuilder(1, true),
      LevenshteinAutomatonBuilder(2, false), LevenshteinAutomatonBuilder(2, true),
  };
  return builders[std::size_t{max_distance} * 2 + (transposition_cost_one ? 1 : 0)];
}

LevenshteinDfa LevenshteinAutomatonBuilder::build_dfa(std::string_view text) const { return build(text, false); }

LevenshteinDfa LevenshteinAutomatonBuilder::build_prefix_dfa(std::string_view text) const {
  return build(text, true);
}

LevenshteinDfa LevenshteinAutomatonBuilder::build(std::string_view text, bool prefix) const {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) chars.push_back(unicode::decode_utf8(text, i));
  std::int32_t initial = -1;
  const std::vector<CharState> states =
      CharDfaBuilder(std::move(chars), max_distance_, transposition_cost_one_, prefix).build(initial);
  return ByteDfaBuilder(states, max_distance_).finish(initial);
}

}  // namespace sorbix::termdict
