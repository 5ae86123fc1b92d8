#pragma once
// The read side of a table. A Dictionary is opened once over the table's
// bytes and then only read, from any number of threads; every stream keeps
// it alive. Streams walk the keys of a range in order with their ordinals
// (ranks in the whole table) and values.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/try.h"
#include "sorbix/fst/stream.h"
#include "sorbix/sstable/block_reader.h"
#include "sorbix/sstable/index.h"
#include "sorbix/sstable/value.h"

namespace sorbix::sstable {

using fst::Bound;

namespace detail {

// What a dictionary knows whatever its value kind.
struct DictionaryCore {
  FileSlice data;  // every block and the end-of-blocks marker
  SSTableIndex index;
  std::uint64_t num_terms = 0;

  static io::Result<std::shared_ptr<const DictionaryCore>> open(const FileSlice& slice);

  // The blocks that may hold keys within the bounds; an empty slice when none.
  // `first_ordinal`, when given, receives the ordinal of the slice's first key.
  io::Result<FileSlice> slice_for_key_range(const Bound& lower, const Bound& upper,
                                            std::uint64_t* first_ordinal = nullptr) const;
  // Bytes of one block (all of them for a table without index); none when
  // the index has no such block. Addresses beyond the data are damage.
  io::Result<std::optional<std::pair<OwnedBytes, BlockAddr>>> read_block(std::uint64_t block_id) const;
};

}  // namespace detail

template <SSTableKind K>
class Dictionary;
template <SSTableKind K>
class StreamerBuilder;

template <SSTableKind K>
class Streamer {
 public:
  using Value = typename K::Value;

  // Moves to the next key within the bounds: false at the end, and false
  // when the table turns out damaged, which error() then tells. Callers that
  // must not lose keys (merges) check error() once the stream ends.
  bool advance() {
    if (done_) [[unlikely]] return false;
    for (;;) {
      auto more = reader_.advance();
      if (!more) [[unlikely]] return fail(std::move(more).error());
      if (!*more) {
        done_ = true;
        return false;
      }
      // Skipped keys count too: ordinals are ranks in the whole table.
      term_ord_ = next_ord_++;
      const std::size_t keep = reader_.keep();
      if (keep > key_.size()) [[unlikely]] return fail(corruption().error());
      key_.resize(keep);
      const auto suffix = reader_.suffix();
      key_.insert(key_.end(), suffix.begin(), suffix.end());
      if (!lower_passed_) {
        const int c = fst::compare_keys(lower_.key(), key_);
        if (lower_.kind() == Bound::Kind::Included ? c > 0 : c >= 0) continue;
        lower_passed_ = true;
      }
      if (upper_.exceeded_by(key_)) {
        done_ = true;
        return false;
      }
      return true;
    }
  }

  std::span<const std::uint8_t> key() const noexcept { return key_; }
  // The current key's ordinal (0 before the first key).
  std::uint64_t term_ord() const noexcept { return term_ord_; }
  Value value() const noexcept { return reader_.value(); }

  // The damage that ended the stream, if any.
  const std::optional<io::IoError>& error() const noexcept { return error_; }
  io::Status status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  friend class StreamerBuilder<K>;
  Streamer(std::shared_ptr<const detail::DictionaryCore> core, OwnedBytes bytes, Bound lower, Bound upper,
           std::uint64_t first_ord)
      : core_(std::move(core)),
        reader_(std::move(bytes)),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        lower_passed_(lower_.is_unbounded()),
        next_ord_(first_ord) {}

  bool fail(io::IoError error) {
    error_ = std::move(error);
    done_ = true;
    return false;
  }

  std::shared_ptr<const detail::DictionaryCore> core_;
  DeltaReader<typename K::ValueReader> reader_;
  Bound lower_;
  Bound upper_;
  bool lower_passed_;
  bool done_ = false;
  std::uint64_t next_ord_;
  std::uint64_t term_ord_ = 0;
  std::vector<std::uint8_t> key_;
  std::optional<io::IoError> error_;
};

// A range request over a dictionary; bound keys are copied in.
template <SSTableKind K>
class StreamerBuilder {
 public:
  StreamerBuilder& ge(std::span<const std::uint8_t> key) {
    lower_ = Bound::included(key);
    return *this;
  }
  StreamerBuilder& gt(std::span<const std::uint8_t> key) {
    lower_ = Bound::excluded(key);
    return *this;
  }
  StreamerBuilder& le(std::span<const std::uint8_t> key) {
    upper_ = Bound::included(key);
    return *this;
  }
  StreamerBuilder& lt(std::span<const std::uint8_t> key) {
    upper_ = Bound::excluded(key);
    return *this;
  }
  StreamerBuilder& ge(std::string_view key) { return ge(fst::as_bytes(key)); }
  StreamerBuilder& gt(std::string_view key) { return gt(fst::as_bytes(key)); }
  StreamerBuilder& le(std::string_view key) { return le(fst::as_bytes(key)); }
  StreamerBuilder& lt(std::string_view key) { return lt(fst::as_bytes(key)); }

  const Bound& lower() const noexcept { return lower_; }
  const Bound& upper() const noexcept { return upper_; }

  // Reads the selected blocks (one read of the table's bytes).
  io::Result<Streamer<K>> into_stream() const;

 private:
  friend class Dictionary<K>;
  explicit StreamerBuilder(std::shared_ptr<const detail::DictionaryCore> core) : core_(std::move(core)) {}

  std::shared_ptr<const detail::DictionaryCore> core_;
  Bound lower_;
  Bound upper_;
};

template <SSTableKind K>
class Dictionary {
 public:
  using Value = typename K::Value;

  // Reads the footer and the index. A slice shorter than the footer is
  // "failed to fill whole buffer"; an index offset beyond it or a damaged
  // index is "SSTable corruption"; versions other than 2 and 3 are refused.
  static io::Result<Dictionary> open(const FileSlice& slice) {
    SORBIX_ASSIGN_OR_RETURN(auto&& core, detail::DictionaryCore::open(slice));
    return Dictionary(std::move(core));
  }
  static io::Result<Dictionary> from_bytes(OwnedBytes bytes) { return open(FileSlice::from_owned_bytes(std::move(bytes))); }

  std::uint64_t num_terms() const noexcept { return core_->num_terms; }
  const SSTableIndex& index() const noexcept { return core_->index; }

  StreamerBuilder<K> range() const { return StreamerBuilder<K>(core_); }
  io::Result<Streamer<K>> stream() const { return range().into_stream(); }

  io::Result<FileSlice> slice_for_key_range(const Bound& lower, const Bound& upper) const {
    return core_->slice_for_key_range(lower, upper);
  }

  // The key's ordinal, none when the table does not hold it.
  io::Result<std::optional<std::uint64_t>> term_ord(std::span<const std::uint8_t> key) const {
    SORBIX_ASSIGN_OR_RETURN(auto&& found, find(key));
    if (!found) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{(found)->first};
  }
  io::Result<std::optional<std::uint64_t>> term_ord(std::string_view key) const {
    return term_ord(fst::as_bytes(key));
  }

  // The key's value, none when the table does not hold it.
  io::Result<std::optional<Value>> get(std::span<const std::uint8_t> key) const {
    SORBIX_ASSIGN_OR_RETURN(auto&& found, find(key));
    if (!found) return std::optional<Value>{};
    return std::optional<Value>{(found)->second};
  }
  io::Result<std::optional<Value>> get(std::string_view key) const { return get(fst::as_bytes(key)); }

  // Replaces `key` with the key of ordinal `ord`; false when ord >= num_terms.
  io::Result<bool> ord_to_term(std::uint64_t ord, std::vector<std::uint8_t>& key) const {
    if (ord >= core_->num_terms) return false;
    SORBIX_ASSIGN_OR_RETURN(auto&& block, core_->read_block(core_->index.locate_with_ord(ord)));
    if (!block || (block)->second.first_ordinal > ord) return corruption();
    DeltaReader<typename K::ValueReader> reader(std::move((block)->first));
    std::uint64_t current = (block)->second.first_ordinal;
    key.clear();
    for (;; ++current) {
      SORBIX_ASSIGN_OR_RETURN(auto&& more, reader.advance());
      if (!more) return corruption();
      if (reader.keep() > key.size()) return corruption();
      key.resize(reader.keep());
      const auto suffix = reader.suffix();
      key.insert(key.end(), suffix.begin(), suffix.end());
      if (current == ord) return true;
    }
  }

 private:
  explicit Dictionary(std::shared_ptr<const detail::DictionaryCore> core) : core_(std::move(core)) {}

  // (ordinal, value) of the key. Keys are compared against the target
  // without being rebuilt: `matched` is the length of the prefix the
  // previous key shares with the target, and a key that keeps more (fewer)
  // bytes than that sorts before (after) the target unread. The scan works
  // on the raw block bytes so the whole loop stays in registers.
  io::Result<std::optional<std::pair<std::uint64_t, Value>>> find(std::span<const std::uint8_t> target) const {
    using Out = std::optional<std::pair<std::uint64_t, Value>>;
    SORBIX_ASSIGN_OR_RETURN(auto&& id, core_->index.locate_with_key(target));
    if (!id) return Out{};
    SORBIX_ASSIGN_OR_RETURN(auto&& block, core_->read_block(*id));
    if (!block) return corruption();
    BlockReader blocks(std::move((block)->first));
    typename K::ValueReader values;
    std::uint64_t ord = (block)->second.first_ordinal;
    const std::uint8_t* const t = target.data();
    const std::size_t tlen = target.size();
    for (;;) {
      SORBIX_ASSIGN_OR_RETURN(auto&& more, blocks.read_block());
      if (!more) return Out{};
      const std::uint8_t* p = blocks.block_begin();
      const std::uint8_t* const end = blocks.block_end();
      SORBIX_ASSIGN_OR_RETURN(auto&& used, values.load({p, static_cast<std::size_t>(end - p)}));
      p += used;
      if (p == end) return corruption();
      const std::size_t num_values = values.num_values();
      // A block's first key is written whole whatever it shares.
      std::size_t matched = 0;
      for (std::size_t idx = 0; p != end; ++idx, ++ord) {
        std::uint64_t keep;
        std::uint64_t add;
        p = read_key_header(p, end, keep, add);
        if (p == nullptr || idx >= num_values) [[unlikely]] return corruption();
        const std::uint8_t* const suffix = p;
        p += add;
        if (keep > matched) continue;
        if (keep < matched) return Out{};
        std::size_t c = 0;
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(add), tlen - matched);
        while (c < n && suffix[c] == t[matched + c]) ++c;
        matched += c;
        if (c == add) {
          if (matched == tlen) return Out{std::in_place, ord, values.value(idx)};
          continue;
        }
        if (matched == tlen || suffix[c] > t[matched]) return Out{};
      }
    }
  }

  std::shared_ptr<const detail::DictionaryCore> core_;
};

template <SSTableKind K>
io::Result<Streamer<K>> StreamerBuilder<K>::into_stream() const {
  std::uint64_t first_ordinal = 0;
  SORBIX_ASSIGN_OR_RETURN(auto&& slice, core_->slice_for_key_range(lower_, upper_, &first_ordinal));
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, slice.read_bytes());
  return Streamer<K>(core_, std::move(bytes), lower_, upper_, first_ordinal);
}

using VoidDictionary = Dictionary<VoidSSTable>;
using RangeDictionary = Dictionary<RangeSSTable>;

}  // namespace sorbix::sstable
