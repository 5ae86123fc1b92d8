#pragma once

// A cursor over a term's postings, one block of up to 128 documents at a
// time. Opening checks every skip entry and the tail against the term's
// bytes, so moving the cursor never fails and never reads outside them; a
// packed block is checked against its skip entry when it is decoded, and a
// damaged one ends the cursor. Documents never go back and stay below
// TERMINATED, so every seek lands at or after its target.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "sorbix/bitpacker/bitpacker4x.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/fieldnorm/fieldnorm_reader.h"
#include "sorbix/postings/postings.h"
#include "sorbix/postings/skip.h"

namespace sorbix::postings {

using FieldNormReader = fieldnorm::FieldNormReader;

enum class FreqDecodeMode : std::uint8_t {
  None,    // the postings hold no frequencies; they read as 1
  Skip,    // present but not asked for
  Decode,
};

class BlockSegmentPostings {
 public:
  // A cursor with no documents.
  static BlockSegmentPostings empty();

  // `data` is the term's postings bytes (its TermInfo range); `field_option`
  // what the field records, `requested` what the caller asks for.
  static io::Result<BlockSegmentPostings> open(std::uint32_t doc_freq, OwnedBytes data,
                                               IndexRecordOption field_option,
                                               IndexRecordOption requested);
  // open() over this cursor, keeping its buffers: a merge moves one cursor
  // per segment through millions of terms. On error the cursor holds no
  // documents.
  io::Status reset(std::uint32_t doc_freq, OwnedBytes data, IndexRecordOption field_option,
                   IndexRecordOption requested);

  // The current block's documents and frequencies.
  std::span<const DocId> docs() const noexcept { return {docs_.data(), doc_len_}; }
  std::span<const std::uint32_t> freqs() const noexcept { return {freqs_.data(), freq_len_}; }
  // The whole 128-entry buffers; slots past the block hold TERMINATED.
  const std::array<DocId, COMPRESSION_BLOCK_SIZE>& full_docs() const noexcept { return docs_; }
  const std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE>& full_freqs() const noexcept {
    return freqs_;
  }
  DocId doc(std::size_t i) const noexcept { return docs_[i]; }
  std::uint32_t freq(std::size_t i) const noexcept { return freqs_[i]; }
  std::size_t block_len() const noexcept { return doc_len_; }

  std::uint32_t doc_freq() const noexcept { return doc_freq_; }
  FreqDecodeMode freq_decode_mode() const noexcept { return freq_mode_; }
  bool has_freqs() const noexcept { return freq_mode_ != FreqDecodeMode::None; }

  // Next block (loaded).
  void advance() noexcept;
  // Moves to the block that holds the first document >= target (loaded).
  void seek(DocId target) noexcept;
  // Moves the skip reader only; the block is loaded on demand.
  void shallow_seek(DocId target) noexcept;
  void load_block() noexcept;
  bool block_loaded() const noexcept { return loaded_; }

  const SkipReader& skip_reader() const noexcept { return skip_; }

  // An upper bound of the score of every document of the current block, for
  // a weight with score(fieldnorm id, term freq) and max_score() (the BM25
  // weight). Packed blocks answer from their skip entry; a tail not loaded
  // yet answers with the weight's max_score; a loaded tail with the best
  // score of its documents. Computed once per block.
  template <class Weight>
  float block_max_score(const FieldNormReader& fieldnorms, const Weight& weight) noexcept {
    if (block_max_cache_) return *block_max_cache_;
    const BlockInfo& info = skip_.block_info();
    if (info.kind == BlockInfo::Kind::Packed) {
      // Without frequencies every document reads tf 1 and the entry keeps no
      // maximum: (id 0, tf 1) bounds them all.
      const bool with_tf = freq_mode_ != FreqDecodeMode::None;
      const float score = weight.score(with_tf ? info.block_wand_fieldnorm_id : 0,
                                       with_tf ? info.block_wand_term_freq : 1);
      block_max_cache_ = score;
      return score;
    }
    if (!loaded_) return weight.max_score();
    float best = 0;
    const std::size_t n = std::min(doc_len_, freq_mode_ == FreqDecodeMode::Decode ? freq_len_ : doc_len_);
    for (std::size_t i = 0; i < n; ++i) {
      const float s = weight.score(fieldnorms.fieldnorm_id(docs_[i]), freqs_[i]);
      if (!std::isnan(s)) best = std::max(best, s);
    }
    block_max_cache_ = best;
    return best;
  }

 private:
  BlockSegmentPostings() = default;
  void load_tail() noexcept;
  void load_packed() noexcept;
  void clear_block() noexcept;
  // Ends the cursor on a block whose decoded documents contradict its skip
  // entry: moving on from damage could only guess.
  void terminate() noexcept;

  alignas(16) std::array<DocId, COMPRESSION_BLOCK_SIZE> docs_{};
  alignas(16) std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> freqs_{};
  std::size_t doc_len_ = 0;
  std::size_t freq_len_ = 0;
  bitpacker::BitPacker4x packer_;
  FreqDecodeMode freq_mode_ = FreqDecodeMode::None;
  bool loaded_ = false;
  std::uint32_t doc_freq_ = 0;
  OwnedBytes data_;                          // keeps the bytes below alive
  std::span<const std::uint8_t> block_data_;  // after the skip data
  SkipReader skip_;
  std::optional<float> block_max_cache_;
};

}  // namespace sorbix::postings
