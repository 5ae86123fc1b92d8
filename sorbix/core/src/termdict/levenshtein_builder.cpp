#include "termdict/levenshtein_builder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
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
// transpositions pending for the next character. Only a band of the row can
// be within the distance (a cell i of the row after j characters is at
// least |i - j|), so a state keeps the band that starts at its first live
// cell, 2 * max + 1 cells wide, and every cell outside it is clipped. States
// and steps so cost the band's width, not the text's length.
constexpr std::size_t kMaxWidth = 2 * LevenshteinAutomatonBuilder::kMaxDistance + 1;

struct Band {
  std::size_t lo = 0;                           // first cell within the distance
  std::array<std::uint8_t, kMaxWidth> row{};    // row[lo, lo + width)
  std::array<std::uint8_t, kMaxWidth> pending{};  // pending[lo + 1, lo + width]
};

struct CharState {
  Band band;
  std::uint8_t last = 0;              // row[m]: the distance of the whole text
  std::uint8_t lowest = 0;            // the row's minimum
  bool sink = false;  // prefix mode: a prefix already matched, all is accepted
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
        width_(2 * std::size_t{max_distance} + 1),
        transpositions_(transpositions),
        prefix_(prefix) {}

  std::vector<CharState> build(std::int32_t& initial) {
    std::array<std::uint8_t, kMaxWidth + 1> row{};
    const std::size_t n = std::min(m_, width_) + 1;
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(std::min<std::size_t>(i, clip_));
    initial = intern(0, std::span<const std::uint8_t>(row.data(), n), [&](std::size_t) { return clip_; });
    for (std::size_t s = 0; s < states_.size(); ++s) {
      if (states_[s].sink) continue;
      for (const char32_t c : relevant_characters(states_[s].band)) {
        const std::int32_t target = step(s, c);
        states_[s].successors.emplace_back(c, target);
      }
      const std::int32_t other = step(s, kOtherCharacter);
      states_[s].other = other;
    }
    return std::move(states_);
  }

 private:
  std::uint8_t row_at(const Band& s, std::size_t i) const noexcept {
    return i >= s.lo && i < s.lo + width_ && i <= m_ ? s.row[i - s.lo] : clip_;
  }
  std::uint8_t pending_at(const Band& s, std::size_t i) const noexcept {
    return i > s.lo && i <= s.lo + width_ && i <= m_ ? s.pending[i - s.lo - 1] : clip_;
  }
  std::uint8_t clip(unsigned v) const noexcept { return static_cast<std::uint8_t>(std::min<unsigned>(v, clip_)); }

  // The characters whose successor may differ from that of a character
  // absent from the text: those at positions where the row is still live.
  std::vector<char32_t> relevant_characters(const Band& s) const {
    std::vector<char32_t> chars;
    for (std::size_t i = std::max<std::size_t>(s.lo, 1); i <= std::min(m_, s.lo + width_ + 1); ++i) {
      if (row_at(s, i - 1) <= max_) chars.push_back(text_[i - 1]);
      if (transpositions_ && i >= 2) {
        if (pending_at(s, i) <= max_) chars.push_back(text_[i - 2]);
        if (row_at(s, i - 2) < max_) chars.push_back(text_[i - 1]);
      }
    }
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    return chars;
  }

  // The state after one more character c. Cells below the band stay clipped
  // (nothing live reaches them) and the live cells of the next row lie in
  // [lo, lo + width].
  std::int32_t step(std::size_t index, char32_t c) {
    const Band s = states_[index].band;  // interning may move the states
    const std::size_t from = s.lo;
    const std::size_t to = std::min(m_, s.lo + width_);
    std::array<std::uint8_t, kMaxWidth + 1> row;
    row.fill(clip_);
    for (std::size_t i = from; i <= to; ++i) {
      unsigned v = clip_;
      if (i == 0) {
        v = row_at(s, 0) + 1u;
      } else {
        v = row_at(s, i - 1) + (text_[i - 1] == c ? 0u : 1u);
        if (i > from) v = std::min(v, row[i - 1 - from] + 1u);
        v = std::min(v, row_at(s, i) + 1u);
        if (transpositions_ && i >= 2 && text_[i - 2] == c) v = std::min<unsigned>(v, pending_at(s, i));
      }
      row[i - from] = clip(v);
    }
    // A swap needs this character at position i and the next one at
    // position i - 1: it costs one edit over the row before this character.
    return intern(from, std::span<const std::uint8_t>(row.data(), to - from + 1), [&](std::size_t i) {
      if (!transpositions_ || i < 2 || text_[i - 1] != c) return clip_;
      return clip(row_at(s, i - 2) + 1u);
    });
  }

  // The id of the state whose row is `row` from cell `from` on (clipped
  // elsewhere) and whose pending swap of cell i is pending(i); -1 for the
  // dead state (no cell within the distance means nothing can match any
  // more; pending swaps never undercut the row).
  template <class Pending>
  std::int32_t intern(std::size_t from, std::span<const std::uint8_t> row, Pending&& pending) {
    std::size_t first = 0;
    while (first < row.size() && row[first] > max_) ++first;
    if (first == row.size()) return -1;
    const std::size_t lo = from + first;
    const std::uint8_t last = m_ >= from && m_ - from < row.size() ? row[m_ - from] : clip_;
    if (prefix_ && last <= max_) {
      std::int32_t& sink = sinks_[last];
      if (sink < 0) {
        sink = static_cast<std::int32_t>(states_.size());
        CharState state;
        state.sink = true;
        state.last = last;
        states_.push_back(std::move(state));
      }
      return sink;
    }
    CharState state;
    state.band.lo = lo;
    state.band.row.fill(clip_);
    state.band.pending.fill(clip_);
    state.last = last;
    state.lowest = clip_;
    for (std::size_t k = 0; k < width_; ++k) {
      const std::size_t i = lo + k;
      if (i > m_) break;
      if (i - from < row.size()) state.band.row[k] = row[i - from];
      state.lowest = std::min(state.lowest, state.band.row[k]);
      if (i + 1 <= m_) state.band.pending[k] = pending(i + 1);
    }
    std::string key(reinterpret_cast<const char*>(&lo), sizeof lo);
    key.append(state.band.row.begin(), state.band.row.begin() + static_cast<std::ptrdiff_t>(width_));
    key.append(state.band.pending.begin(), state.band.pending.begin() + static_cast<std::ptrdiff_t>(width_));
    const auto [it, inserted] = ids_.try_emplace(std::move(key), static_cast<std::int32_t>(states_.size()));
    if (inserted) states_.push_back(std::move(state));
    return it->second;
  }

  std::vector<char32_t> text_;
  std::size_t m_;
  std::uint8_t max_;
  std::uint8_t clip_;
  std::size_t width_;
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
        add_state({true, c.last});
      } else {
        add_state(c.last <= max_distance ? LevenshteinDfa::Distance{true, c.last}
                                         : LevenshteinDfa::Distance{false, c.lowest});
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
    // Bytes of no character that matters go where any other character goes:
    // ASCII straight there, a lead byte through its continuation bytes.
    const std::array<std::uint32_t, 4> other_after = {other, skip(other, 1), skip(other, 2), skip(other, 3)};
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t len = sequence_length(static_cast<std::uint8_t>(b));
      if (len != 0) set(id, b, other_after[len - 1]);
    }
    std::vector<Encoded> encoded;
    for (const auto& [ch, target] : c.successors) {
      std::string bytes;
      unicode::append_utf8(ch, bytes);
      encoded.push_back({std::move(bytes), byte_id(target)});
    }
    std::array<bool, 256> lead_done{};
    for (const Encoded& e : encoded) {
      const auto lead = static_cast<std::uint8_t>(e.bytes[0]);
      if (e.bytes.size() == 1) {
        set(id, lead, e.target);
      } else if (!lead_done[lead]) {
        lead_done[lead] = true;
        const std::string prefix(1, static_cast<char>(lead));
        set(id, lead, sequence_state(prefix, e.bytes.size(), encoded, other));
      }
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
