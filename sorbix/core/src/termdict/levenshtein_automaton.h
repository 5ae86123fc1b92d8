#pragma once
// The automaton of fuzzy term queries: a Levenshtein DFA over bytes, built by
// the query from its term and edit distance and shared read-only by the
// term streams of every segment.

#include <cstdint>
#include <memory>
#include <vector>

#include "sorbix/common/assert.h"
#include "sorbix/fst/automaton.h"

namespace sorbix::termdict {

class LevenshteinDfa {
 public:
  // Exact: the bytes read so far are within the query's distance of its
  // term, at `value` edits. Otherwise `value` is only a lower bound.
  struct Distance {
    bool exact = false;
    std::uint8_t value = 0;
  };

  // State 0 is the dead state, from which nothing is accepted.
  static constexpr std::uint32_t kDeadState = 0;

  // `transitions` holds 256 successors per state (state * 256 + byte);
  // `distances` one entry per state. Every successor and the initial state
  // must name an existing state: the walk reads the table unchecked.
  LevenshteinDfa(std::uint32_t initial_state, std::vector<std::uint32_t> transitions,
                 std::vector<Distance> distances)
      : initial_(initial_state), transitions_(std::move(transitions)), distances_(std::move(distances)) {
    SORBIX_ASSERT(!distances_.empty() && transitions_.size() == distances_.size() * 256,
                  "a Levenshtein DFA needs 256 successors for each of its states");
    SORBIX_ASSERT(initial_ < distances_.size(), "the Levenshtein DFA's initial state does not exist");
    for (const std::uint32_t s : transitions_) {
      SORBIX_ASSERT(s < distances_.size(), "a Levenshtein DFA successor names no state");
    }
  }

  std::uint32_t initial_state() const noexcept { return initial_; }
  std::uint32_t num_states() const noexcept { return static_cast<std::uint32_t>(distances_.size()); }
  std::uint32_t transition(std::uint32_t state, std::uint8_t byte) const noexcept {
    return transitions_[std::size_t{state} * 256 + byte];
  }
  Distance distance(std::uint32_t state) const noexcept { return distances_[state]; }

 private:
  std::uint32_t initial_;
  std::vector<std::uint32_t> transitions_;
  std::vector<Distance> distances_;
};

class LevenshteinAutomaton {
 public:
  using State = std::uint32_t;

  explicit LevenshteinAutomaton(std::shared_ptr<const LevenshteinDfa> dfa) : dfa_(std::move(dfa)) {
    SORBIX_ASSERT(dfa_ != nullptr, "LevenshteinAutomaton needs a DFA");
  }

  State start() const noexcept { return dfa_->initial_state(); }
  State accept(State s, std::uint8_t b) const noexcept { return dfa_->transition(s, b); }
  bool can_match(State s) const noexcept { return s != LevenshteinDfa::kDeadState; }
  bool is_match(State s) const noexcept { return dfa_->distance(s).exact; }

  const LevenshteinDfa& dfa() const noexcept { return *dfa_; }

 private:
  std::shared_ptr<const LevenshteinDfa> dfa_;
};

static_assert(fst::Automaton<LevenshteinAutomaton>);

}  // namespace sorbix::termdict
