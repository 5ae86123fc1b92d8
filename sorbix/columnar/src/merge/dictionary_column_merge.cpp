// Dictionary-encoded column merge: term union, ordinal remap, remapped
// ordinal stream.

#include "sorbix/columnar/merge/dictionary_column_merge.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "sorbix/columnar/u64_codec.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"
#include "sorbix/fst/union.h"
#include "sorbix/sstable/writer.h"

namespace sorbix::columnar {
namespace {

// The remap entry of a term only deleted rows used.
constexpr std::uint64_t kDroppedTerm = UINT64_MAX;

// A sorted-string table stream seen as an FST stream of (term, ordinal), so
// that the FST stream union walks the dictionaries together. The stream's
// I/O error is kept here; the union only learns that the stream broke.
class TermOrdinalStream final : public fst::Streamer {
 public:
  explicit TermOrdinalStream(std::optional<sstable::Streamer<sstable::VoidSSTable>> stream) : stream_(std::move(stream)) {}

  fst::FstResult<std::optional<fst::StreamEntry>> next() override {
    if (!stream_) return std::optional<fst::StreamEntry>{};
    if (!stream_->advance()) {
      if (stream_->error()) {
        error_ = *stream_->error();
        return std::unexpected(fst::FstError::corrupted(0));
      }
      return std::optional<fst::StreamEntry>{};
    }
    // Damaged blocks can decode to keys out of order; the merged dictionary
    // needs them strictly increasing.
    const auto key = stream_->key();
    if (started_ && !std::lexicographical_compare(previous_.begin(), previous_.end(), key.begin(), key.end())) {
      error_ = io::IoError(io::ErrorKind::InvalidData, "SSTable corruption");
      return std::unexpected(fst::FstError::corrupted(0));
    }
    started_ = true;
    previous_.assign(key.begin(), key.end());
    return fst::StreamEntry{key, stream_->term_ord()};
  }
  const std::optional<io::IoError>& error() const noexcept { return error_; }

 private:
  std::optional<sstable::Streamer<sstable::VoidSSTable>> stream_;
  std::optional<io::IoError> error_;
  std::vector<std::uint8_t> previous_;
  bool started_ = false;
};

// The term ordinals the alive rows of one input column use, sorted and
// unique. Held as a list rather than a bit set over the dictionary: its size
// is bounded by the stored values, not by a term count a damaged file states.
io::Result<std::vector<std::uint64_t>> alive_term_ords(const TermColumn& column, const ReadOnlyBitSet& alive) {
  const std::uint64_t num_terms = column.dictionary.num_terms();
  std::vector<std::uint64_t> used;
  const Column<std::uint64_t>& ords = column.term_ords;
  const std::uint32_t num_rows = ords.num_rows();
  const std::uint32_t num_vals = ords.values->num_vals();
  for (auto it = alive.begin(); it != std::default_sentinel; ++it) {
    const RowId row = *it;
    if (row >= num_rows) break;
    const ValueRowRange range = ords.value_row_range(row);
    if (range.end > num_vals) return io::invalid_data(std::string(kInvalidDataText));
    for (std::uint32_t v = range.start; v < range.end; ++v) {
      const std::uint64_t ord = ords.values->get_val(v);
      if (ord >= num_terms) return io::invalid_data(std::string(kInvalidDataText));
      used.push_back(ord);
    }
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

// The merged term ordinals in merged row order. A stored ordinal past its
// dictionary marks the stream damaged (checked after serializing) and reads
// as 0, so no walk reads outside a remap.
class MergedTermOrdinals final : public Iterable<std::uint64_t> {
 public:
  MergedTermOrdinals(std::span<const TermColumn* const> columns, const std::vector<std::vector<std::uint64_t>>& remap,
                     const MergeRowMapping& mapping)
      : columns_(columns), remap_(&remap), mapping_(&mapping) {}

  void for_each(FunctionRef<void(std::uint64_t)> fn) const override {
    if (mapping_->as_stacked()) {
      std::array<std::uint64_t, 256> buffer;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!columns_[i]) continue;
        const auto& values = *columns_[i]->term_ords.values;
        const std::vector<std::uint64_t>& remap = (*remap_)[i];
        const std::uint32_t total = values.num_vals();
        for (std::uint32_t at = 0; at < total;) {
          const std::uint32_t len = std::min<std::uint32_t>(buffer.size(), total - at);
          values.get_range(at, std::span<std::uint64_t>(buffer.data(), len));
          for (std::uint32_t k = 0; k < len; ++k) fn(map(remap, buffer[k]));
          at += len;
        }
      }
      return;
    }
    for (const RowAddress& a : mapping_->as_shuffled()->row_addrs) {
      const TermColumn* column = columns_[a.segment];
      if (!column) continue;
      const ValueRowRange range = column->term_ords.value_row_range(a.row);
      const std::vector<std::uint64_t>& remap = (*remap_)[a.segment];
      for (std::uint32_t v = range.start; v < range.end; ++v) fn(map(remap, column->term_ords.values->get_val(v)));
    }
  }

  bool damaged() const noexcept { return damaged_; }

 private:
  std::uint64_t map(const std::vector<std::uint64_t>& remap, std::uint64_t ord) const {
    if (ord >= remap.size() || remap[ord] == kDroppedTerm) [[unlikely]] {
      damaged_ = true;
      return 0;
    }
    return remap[ord];
  }

  std::span<const TermColumn* const> columns_;
  const std::vector<std::vector<std::uint64_t>>* remap_;
  const MergeRowMapping* mapping_;
  mutable bool damaged_ = false;
};

}  // namespace

io::Status merge_dictionary_column(const ColumnIndexSource& index, std::span<const TermColumn* const> columns,
                                   const MergeRowMapping& mapping, io::Write& out) {
  io::CountingWriter counted(out);
  const std::size_t n = columns.size();
  std::vector<std::vector<std::uint64_t>> remap(n);
  std::vector<std::unique_ptr<fst::Streamer>> streams;
  std::vector<const TermOrdinalStream*> inputs;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<sstable::Streamer<sstable::VoidSSTable>> stream;
    if (columns[i]) {
      // Filled as the terms stream by, so a damaged term count allocates
      // nothing.
      SORBIX_ASSIGN_OR_RETURN(auto&& opened, columns[i]->dictionary.stream());
      stream.emplace(std::move(opened));
    }
    auto adaptor = std::make_unique<TermOrdinalStream>(std::move(stream));
    inputs.push_back(adaptor.get());
    streams.push_back(std::move(adaptor));
  }

  // Shuffled: the terms that alive rows still use, per input with deletes.
  std::vector<std::optional<std::vector<std::uint64_t>>> used(n);
  if (const auto* shuffled = mapping.as_shuffled()) {
    if (shuffled->alive_bitsets.size() != n) return io::invalid_input("row mapping: one alive bit set entry per input expected");
    for (std::size_t i = 0; i < n; ++i) {
      if (!columns[i] || !shuffled->alive_bitsets[i]) continue;
      SORBIX_ASSIGN_OR_RETURN(auto&& bits, alive_term_ords(*columns[i], *shuffled->alive_bitsets[i]));
      used[i].emplace(std::move(bits));
    }
  }

  fst::FstUnion terms(std::move(streams));
  sstable::VoidSstableWriter dictionary(counted);
  std::uint64_t next_ord = 0;
  while (true) {
    auto entry = terms.next();
    if (!entry) {
      for (const TermOrdinalStream* s : inputs) {
        if (s->error()) return std::unexpected(*s->error());
      }
      return io::invalid_data("term dictionary stream failed");
    }
    if (!entry->has_value()) break;
    const fst::UnionEntry& e = **entry;
    bool keep = false;
    for (const fst::IndexedOutput& o : e.outputs) {
      // Each input streams its ordinals 0, 1, 2, ... once each.
      if (o.output != remap[o.index].size()) return io::invalid_data("SSTable corruption");
      if (!used[o.index] || std::binary_search(used[o.index]->begin(), used[o.index]->end(), o.output)) keep = true;
    }
    for (const fst::IndexedOutput& o : e.outputs) remap[o.index].push_back(keep ? next_ord : kDroppedTerm);
    if (!keep) continue;
    if (io::Status s = dictionary.insert(e.key, sstable::VoidValue{}); !s) return s;
    ++next_ord;
  }
  // A stream that ended early would leave terms out of the merged column.
  for (std::size_t i = 0; i < n; ++i) {
    if (columns[i] && remap[i].size() != columns[i]->dictionary.num_terms()) return io::invalid_data("SSTable corruption");
  }
  if (io::Status s = dictionary.finish(); !s) return s;
  const std::uint64_t dict_len = counted.written_bytes();
  if (dict_len > UINT32_MAX) return io::invalid_input("term dictionary of a column over 4 GiB");

  SORBIX_ASSIGN_OR_RETURN(auto&& index_len, serialize_column_index(index, counted));
  const MergedTermOrdinals ordinals(columns, remap, mapping);
  if (io::Status s = serialize_u64_based_column_values(ordinals, kColumnValuesCodecs, counted); !s) return s;
  if (ordinals.damaged()) return io::invalid_data(std::string(kInvalidDataText));
  if (io::Status s = write_u32_le(index_len, counted); !s) return s;
  return write_u32_le(static_cast<std::uint32_t>(dict_len), counted);
}

}  // namespace sorbix::columnar
