#pragma once
// Ordered walks over an FST: every key in a range, in increasing byte order,
// with its output, filtered by an automaton.
//
// The walk keeps one frame per node of the current path, so a lower bound
// costs one descent, the first key past the upper bound ends the walk, and a
// subtree the automaton can never accept is skipped whole. The key buffer and
// the frame stack are reused: a step allocates only when one of them grows.
//
// Damaged node bytes met on the way end the stream with Corrupted, which
// every later call repeats; they never look like the end of the keys.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorbix/fst/automaton.h"
#include "sorbix/fst/error.h"
#include "sorbix/fst/fst.h"

namespace sorbix::fst {

class Bound {
 public:
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };

  Bound() = default;  // Unbounded
  static Bound included(std::span<const std::uint8_t> key) { return Bound(Kind::Included, key); }
  static Bound excluded(std::span<const std::uint8_t> key) { return Bound(Kind::Excluded, key); }
  static Bound unbounded() { return Bound(); }

  Kind kind() const noexcept { return kind_; }
  bool is_unbounded() const noexcept { return kind_ == Kind::Unbounded; }
  std::span<const std::uint8_t> key() const noexcept { return key_; }

  // As an upper bound: whether `key` lies past it.
  bool exceeded_by(std::span<const std::uint8_t> key) const noexcept {
    switch (kind_) {
      case Kind::Included:
        return compare_keys(key, key_) > 0;
      case Kind::Excluded:
        return compare_keys(key, key_) >= 0;
      case Kind::Unbounded:
        break;
    }
    return false;
  }

  friend bool operator==(const Bound&, const Bound&) = default;

 private:
  Bound(Kind kind, std::span<const std::uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {}

  Kind kind_ = Kind::Unbounded;
  std::vector<std::uint8_t> key_;
};

struct StreamEntry {
  std::span<const std::uint8_t> key;  // valid until the next call on the stream
  std::uint64_t output = 0;
};

// What the stream union consumes: any ordered source of (key, output).
class Streamer {
 public:
  virtual ~Streamer() = default;
  // The next entry, nullopt at the end, or the error that ended the stream.
  virtual FstResult<std::optional<StreamEntry>> next() = 0;
};

template <Automaton A>
class FstStream final : public Streamer {
 public:
  using State = typename A::State;

  FstStream(const Fst& fst, const A& automaton, const Bound& lower, Bound upper)
      : fst_(&fst),
        aut_(&automaton),
        end_(std::move(upper)),
        whole_(std::is_same_v<A, AcceptAll> && lower.is_unbounded() && end_.is_unbounded()) {
    key_.reserve(128);
    seek(lower);
  }

  FstResult<std::optional<StreamEntry>> next() override {
    if (error_) return std::unexpected(*error_);
    if (empty_output_) {
      const std::uint64_t out = *empty_output_;
      empty_output_.reset();
      if (!count_yield()) return fail(fst_->root_addr());
      return StreamEntry{{key_.data(), 0}, out};
    }
    while (depth_ != 0) {
      Frame& top = frames_[depth_ - 1];
      if (top.trans >= top.node.num_trans() || !aut_->can_match(top.state)) {
        --depth_;
        if (depth_ != 0) key_.pop_back();
        continue;
      }
      const std::uint32_t i = top.trans++;
      const std::uint8_t input = top.node.input(i);
      // Inputs strictly increase within a node, and the index agrees with
      // them; anything else would make keys come out of order, or differ from
      // what lookups find, and the merger could not tell.
      if ((i > 0 && input <= top.node.input(i - 1)) || !top.node.index_agrees(i)) {
        return fail(top.node.addr());
      }
      const std::uint64_t out = top.output + top.node.output(i);
      const std::uint64_t target = top.node.target(i);
      State state = aut_->accept(top.state, input);
      Frame& child = push_frame();  // `top` is not used past this point
      if (!fst_->decode(target, child.node)) return fail(target);
      // Only the root of an FST without keys may be a dead end; anywhere else
      // it is damage, and such dead ends could make a walk visit
      // exponentially many paths without yielding anything.
      if (!child.node.is_final() && child.node.num_trans() == 0) return fail(target);
      child.trans = 0;
      child.output = out;
      child.state = std::move(state);
      key_.push_back(input);
      if (end_.exceeded_by(key_)) {
        depth_ = 0;
        return std::optional<StreamEntry>{};
      }
      if (child.node.is_final() && aut_->is_match(child.state)) {
        const std::uint64_t final_output = child.node.final_output();
        if (!count_yield()) return fail(fst_->root_addr());
        return StreamEntry{{key_.data(), key_.size()}, out + final_output};
      }
    }
    // A walk of every key that found fewer than the trailer counts has lost
    // some to damaged nodes (a target bent to the empty node, say).
    if (whole_ && yielded_ != fst_->len()) return fail(fst_->root_addr());
    return std::optional<StreamEntry>{};
  }

  // The damage that ended the stream, if any; set already at creation when
  // the descent to the lower bound met damaged nodes.
  const std::optional<FstError>& error() const noexcept { return error_; }

 private:
  struct Frame {
    Node node;
    std::uint32_t trans = 0;  // next transition to follow
    std::uint64_t output = 0;
    State state{};
  };

  // Frames above depth_ are kept for reuse, so a step neither constructs
  // nor copies one.
  Frame& push_frame() {
    if (depth_ == frames_.size()) frames_.emplace_back();
    return frames_[depth_++];
  }

  void push_frame(const Node& node, std::uint32_t trans, std::uint64_t output, State state) {
    Frame& f = push_frame();
    f.node = node;
    f.trans = trans;
    f.output = output;
    f.state = std::move(state);
  }

  std::unexpected<FstError> fail(std::uint64_t addr) {
    error_ = FstError::corrupted(addr);
    depth_ = 0;
    empty_output_.reset();
    return std::unexpected(*error_);
  }

  // A stream never yields more keys than the FST holds (nor, walking them
  // all, fewer); more means the node bytes no longer agree with the trailer.
  bool count_yield() noexcept { return ++yielded_ <= fst_->len(); }

  bool end_admits_empty() const noexcept {
    return end_.kind() != Bound::Kind::Excluded || !end_.key().empty();
  }

  void seek(const Bound& lower) {
    Node node = fst_->root();
    State state = aut_->start();
    const bool from_empty =
        lower.is_unbounded() || (lower.kind() == Bound::Kind::Included && lower.key().empty());
    if (from_empty && end_admits_empty() && aut_->is_match(state) && node.is_final()) {
      empty_output_ = node.final_output();
    }
    if (lower.is_unbounded() || lower.key().empty()) {
      push_frame(node, 0, 0, std::move(state));
      return;
    }
    std::uint64_t out = 0;
    for (const std::uint8_t b : lower.key()) {
      const auto pos = node.find_input(b);
      if (!pos) {
        push_frame(node, node.first_greater(b), out, std::move(state));
        return;
      }
      const std::uint64_t target = node.target(*pos);
      const std::uint64_t next_out = out + node.output(*pos);
      State next_state = aut_->accept(state, b);
      push_frame(node, *pos + 1, out, std::move(state));
      key_.push_back(b);
      if (!fst_->decode(target, node)) {
        (void)fail(target);
        return;
      }
      out = next_out;
      state = std::move(next_state);
    }
    if (lower.kind() == Bound::Kind::Included) {
      // Step back onto the transition just followed, so the walk yields the
      // bound's key itself when it is stored.
      frames_[depth_ - 1].trans -= 1;
      key_.pop_back();
    } else {
      push_frame(node, 0, out, std::move(state));
    }
  }

  const Fst* fst_;
  const A* aut_;
  Bound end_;
  bool whole_;  // every key, from the first to the last
  std::optional<std::uint64_t> empty_output_;
  std::optional<FstError> error_;
  std::vector<Frame> frames_;  // the path: frames_[0 .. depth_)
  std::size_t depth_ = 0;
  std::vector<std::uint8_t> key_;
  std::uint64_t yielded_ = 0;
};

inline constexpr AcceptAll kAcceptAll{};

// A stream request: the FST, the automaton and both bounds, Unbounded until
// set. Setting a bound replaces the one set before on that side. The FST and
// the automaton are borrowed: both must outlive the builder and its streams.
template <Automaton A>
class FstStreamBuilder {
 public:
  FstStreamBuilder(const Fst& fst, const A& automaton) : fst_(&fst), aut_(&automaton) {}

  FstStreamBuilder& ge(std::span<const std::uint8_t> key) & { lower_ = Bound::included(key); return *this; }
  FstStreamBuilder& gt(std::span<const std::uint8_t> key) & { lower_ = Bound::excluded(key); return *this; }
  FstStreamBuilder& le(std::span<const std::uint8_t> key) & { upper_ = Bound::included(key); return *this; }
  FstStreamBuilder& lt(std::span<const std::uint8_t> key) & { upper_ = Bound::excluded(key); return *this; }
  FstStreamBuilder&& ge(std::span<const std::uint8_t> key) && { return std::move(ge(key)); }
  FstStreamBuilder&& gt(std::span<const std::uint8_t> key) && { return std::move(gt(key)); }
  FstStreamBuilder&& le(std::span<const std::uint8_t> key) && { return std::move(le(key)); }
  FstStreamBuilder&& lt(std::span<const std::uint8_t> key) && { return std::move(lt(key)); }
  FstStreamBuilder& set_lower(Bound b) & { lower_ = std::move(b); return *this; }
  FstStreamBuilder& set_upper(Bound b) & { upper_ = std::move(b); return *this; }

  const Bound& lower() const noexcept { return lower_; }
  const Bound& upper() const noexcept { return upper_; }

  FstStream<A> into_stream() const& { return FstStream<A>(*fst_, *aut_, lower_, upper_); }
  FstStream<A> into_stream() && { return FstStream<A>(*fst_, *aut_, lower_, std::move(upper_)); }

 private:
  const Fst* fst_;
  const A* aut_;
  Bound lower_;
  Bound upper_;
};

// Every key of the FST (AcceptAll); narrow it with the bound setters.
inline FstStreamBuilder<AcceptAll> range(const Fst& fst) { return {fst, kAcceptAll}; }

template <Automaton A>
FstStreamBuilder<A> search(const Fst& fst, const A& automaton) {
  return {fst, automaton};
}

}  // namespace sorbix::fst
