#pragma once
// The term dictionary of one indexed field of a segment: an FST from term
// bytes to term ordinals, the term info store of the same field and a
// trailer.
//
// Layout: FST | term info store (S bytes) | u64 S | u32 version 1 |
// u32 dictionary type 1. The empty dictionary shared by fields without terms
// has no type word and is opened past that step.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"
#include "sorbix/fst/builder.h"
#include "sorbix/fst/fst.h"
#include "sorbix/fst/stream.h"
#include "sorbix/termdict/term_info.h"
#include "sorbix/termdict/term_info_store.h"

namespace sorbix::termdict {

inline constexpr std::uint32_t kFstDictionaryVersion = 1;
inline constexpr std::uint32_t kFstDictionaryType = 1;

template <fst::Automaton A>
class TermStreamerBuilder;
template <fst::Automaton A>
class TermStreamer;

// Writes one field's dictionary while the postings serializer streams the
// field's terms: insert_key when a term opens, insert_value when it closes.
class TermDictionaryBuilder {
 public:
  // Writes the FST header to `writer`, which must outlive the builder.
  static io::Result<TermDictionaryBuilder> create(io::Write& writer);

  // The key gets the next term ordinal. A key that does not follow the
  // previous one is refused (the FST's RepeatedKey / OutOfOrderKey message)
  // and the ordinal does not advance.
  io::Status insert_key(std::span<const std::uint8_t> key);
  io::Status insert_key(std::string_view key) { return insert_key(fst::as_bytes(key)); }
  // The TermInfo of the key inserted last; refused as TermInfoStoreWriter
  // refuses it.
  io::Status insert_value(const TermInfo& info);

  // Writes the FST trailer, the term info store and the dictionary trailer.
  io::Status finish();

  std::uint64_t num_terms() const noexcept { return term_ord_; }

 private:
  TermDictionaryBuilder(io::Write& writer, fst::FstBuilder fst)
      : writer_(&writer), fst_(std::move(fst)) {}

  io::Write* writer_;
  fst::FstBuilder fst_;
  TermInfoStoreWriter store_;
  std::uint64_t term_ord_ = 0;
};

class TermDictionary {
 public:
  static io::Result<TermDictionary> open(const FileSlice& slice);
  // A dictionary with no terms, sharing bytes built once per process.
  static TermDictionary empty();
  // Those bytes: an FST without keys, an empty store, the store length and
  // the version (no type word).
  static const OwnedBytes& empty_bytes();

  std::uint64_t num_terms() const noexcept { return store_.num_terms(); }

  // Lookups report damaged bytes as InvalidData errors; a term that is not
  // there is nullopt.
  io::Result<std::optional<std::uint64_t>> term_ord(std::span<const std::uint8_t> key) const;
  io::Result<std::optional<std::uint64_t>> term_ord(std::string_view key) const {
    return term_ord(fst::as_bytes(key));
  }
  io::Result<TermInfo> term_info_from_ord(std::uint64_t term_ord) const {
    return store_.get(term_ord);
  }
  io::Result<std::optional<TermInfo>> get(std::span<const std::uint8_t> key) const;
  io::Result<std::optional<TermInfo>> get(std::string_view key) const { return get(fst::as_bytes(key)); }

  // Stream requests (bounds set on the returned builder).
  TermStreamerBuilder<fst::AcceptAll> range() const;
  template <fst::Automaton A>
  TermStreamerBuilder<A> search(const A& automaton) const;
  // Every term, in order. Damage met on the way is reported by advance().
  TermStreamer<fst::AcceptAll> stream() const;

  const fst::Fst& fst() const noexcept { return fst_; }
  const TermInfoStore& term_info_store() const noexcept { return store_; }

 private:
  TermDictionary(fst::Fst fst, TermInfoStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  static io::Result<TermDictionary> open_without_type(const FileSlice& slice);

  fst::Fst fst_;
  TermInfoStore store_;
};

// The text of FST failures met while reading a dictionary.
io::IoError fst_corruption_error(const fst::FstError& error);

}  // namespace sorbix::termdict

#include "sorbix/termdict/term_streamer.h"
