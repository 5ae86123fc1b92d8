#pragma once
// Ordered walks over a field's terms: each term's bytes, ordinal and
// TermInfo, restricted to a key range and filtered by an automaton (AcceptAll,
// LevenshteinAutomaton, fst::TermSetAutomaton). The automaton type is a
// template parameter, so the walk calls it inline.
//
// Damaged dictionary bytes end the walk with an InvalidData error that every
// later advance() repeats.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/assert.h"
#include "sorbix/common/io_error.h"
#include "sorbix/fst/stream.h"
#include "sorbix/termdict/term_dictionary.h"
#include "sorbix/termdict/term_info.h"

namespace sorbix::termdict {

template <fst::Automaton A>
class TermStreamer {
 public:
  // True when it moved to a next term, false at the end; after false (or an
  // error) key(), term_ord() and value() keep the last term's values.
  io::Result<bool> advance() {
    if (error_) return std::unexpected(*error_);
    auto next = stream_.next();
    if (!next) return fail(fst_corruption_error(next.error()));
    if (!next->has_value()) return false;
    const fst::StreamEntry& e = **next;
    auto info = dict_->term_info_from_ord(e.output);
    if (!info) return fail(std::move(info).error());
    key_.assign(e.key.begin(), e.key.end());
    term_ord_ = e.output;
    info_ = *info;
    return true;
  }

  std::span<const std::uint8_t> key() const noexcept { return key_; }
  std::uint64_t term_ord() const noexcept { return term_ord_; }
  const TermInfo& value() const noexcept { return info_; }

  // The inner FST stream, for the stream union of the merger.
  fst::FstStream<A> into_fst_stream() && { return std::move(stream_); }

 private:
  template <fst::Automaton>
  friend class TermStreamerBuilder;

  TermStreamer(const TermDictionary& dict, fst::FstStream<A> stream)
      : dict_(&dict), stream_(std::move(stream)) {
    key_.reserve(100);
  }

  std::unexpected<io::IoError> fail(io::IoError error) {
    error_ = std::move(error);
    return std::unexpected(*error_);
  }

  const TermDictionary* dict_;
  fst::FstStream<A> stream_;
  std::vector<std::uint8_t> key_;
  std::uint64_t term_ord_ = 0;
  TermInfo info_;
  std::optional<io::IoError> error_;
};

template <fst::Automaton A>
class TermStreamerBuilder {
 public:
  TermStreamerBuilder(const TermDictionary& dict, const A& automaton)
      : dict_(&dict), inner_(dict.fst(), automaton) {}

  TermStreamerBuilder& ge(std::span<const std::uint8_t> key) & { inner_.ge(key); return *this; }
  TermStreamerBuilder& gt(std::span<const std::uint8_t> key) & { inner_.gt(key); return *this; }
  TermStreamerBuilder& le(std::span<const std::uint8_t> key) & { inner_.le(key); return *this; }
  TermStreamerBuilder& lt(std::span<const std::uint8_t> key) & { inner_.lt(key); return *this; }
  TermStreamerBuilder&& ge(std::span<const std::uint8_t> key) && { return std::move(ge(key)); }
  TermStreamerBuilder&& gt(std::span<const std::uint8_t> key) && { return std::move(gt(key)); }
  TermStreamerBuilder&& le(std::span<const std::uint8_t> key) && { return std::move(le(key)); }
  TermStreamerBuilder&& lt(std::span<const std::uint8_t> key) && { return std::move(lt(key)); }
  TermStreamerBuilder& set_lower(fst::Bound b) & { inner_.set_lower(std::move(b)); return *this; }
  TermStreamerBuilder& set_upper(fst::Bound b) & { inner_.set_upper(std::move(b)); return *this; }

  // The stream positioned at the lower bound, or InvalidData when the way
  // there crosses damaged dictionary bytes.
  io::Result<TermStreamer<A>> into_stream() const& { return make(inner_.into_stream()); }
  io::Result<TermStreamer<A>> into_stream() && { return make(std::move(inner_).into_stream()); }

 private:
  io::Result<TermStreamer<A>> make(fst::FstStream<A> stream) const {
    if (stream.error()) return std::unexpected(fst_corruption_error(*stream.error()));
    return TermStreamer<A>(*dict_, std::move(stream));
  }

  const TermDictionary* dict_;
  fst::FstStreamBuilder<A> inner_;
};

inline TermStreamerBuilder<fst::AcceptAll> TermDictionary::range() const {
  return TermStreamerBuilder<fst::AcceptAll>(*this, fst::kAcceptAll);
}

template <fst::Automaton A>
TermStreamerBuilder<A> TermDictionary::search(const A& automaton) const {
  return TermStreamerBuilder<A>(*this, automaton);
}

inline TermStreamer<fst::AcceptAll> TermDictionary::stream() const {
  // Without a lower bound there is no descent: the stream starts at the root,
  // decoded when the dictionary was opened, so making it cannot fail.
  auto made = range().into_stream();
  SORBIX_ASSERT(made.has_value(), "an unbounded term stream starts without reading any node");
  return std::move(*made);
}

}  // namespace sorbix::termdict
