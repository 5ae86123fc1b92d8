#pragma once
// Automata that filter ordered walks over an FST. The automaton type is a
// template parameter of the stream, so its operations inline into the walk.

#include <concepts>
#include <cstdint>

#include "sorbix/fst/fst.h"

namespace sorbix::fst {

// start: the state before any byte; accept: the state after one more byte;
// can_match: false when no extension of the bytes read so far can match (the
// walk skips the subtree); is_match: the bytes read so far are accepted.
template <class A>
concept Automaton = std::copyable<typename A::State> &&
                    requires(const A& a, const typename A::State& s, std::uint8_t b) {
                      { a.start() } -> std::same_as<typename A::State>;
                      { a.accept(s, b) } -> std::same_as<typename A::State>;
                      { a.can_match(s) } -> std::convertible_to<bool>;
                      { a.is_match(s) } -> std::convertible_to<bool>;
                    };

struct AcceptAll {
  struct State {};
  State start() const noexcept { return {}; }
  State accept(State, std::uint8_t) const noexcept { return {}; }
  bool can_match(State) const noexcept { return true; }
  bool is_match(State) const noexcept { return true; }
};

// The terms of a set FST (every output 0) as an automaton: its state is a node
// address in that FST, or kNoState once the bytes read left the set.
class TermSetAutomaton {
 public:
  using State = std::uint64_t;
  static constexpr State kNoState = kInvalidAddress;

  explicit TermSetAutomaton(Fst set) : set_(std::move(set)) {}

  const Fst& set() const noexcept { return set_; }

  State start() const noexcept { return set_.root_addr(); }
  State accept(State s, std::uint8_t b) const noexcept {
    Node node;
    // The set is built in memory by the query; a node it cannot decode only
    // means no term continues here.
    if (s == kNoState || !set_.decode(s, node)) return kNoState;
    const auto pos = node.find_input(b);
    return pos ? node.target(*pos) : kNoState;
  }
  bool can_match(State s) const noexcept { return s != kNoState; }
  bool is_match(State s) const noexcept {
    if (s == kNoState) return false;
    Node node;
    return set_.decode(s, node) && node.is_final();
  }

 private:
  Fst set_;
};

static_assert(Automaton<AcceptAll>);
static_assert(Automaton<TermSetAutomaton>);

}  // namespace sorbix::fst
