/*
 * Encodes one field's terms, one after another, into the postings and positions outputs. A term
 * takes new_term, write_doc with ascending ids, then close_term; its positions take
 * write_positions_delta and a close_term of their own. Values gather in arrays of 128, a full
 * array is packed, and the rest become VInts when the term closes. Packed bytes wait in memory
 * because the skip data and the widths precede the blocks in the output but are complete only
 * after the last block.
 */
#include "postings/postings_serializer.h"

#include <fmt/format.h>

#include <algorithm>

#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"

namespace sorbix::postings {
namespace {

// Term offsets are counted from the start of the field's part, so each
// serializer keeps its own count over the shared file writer.
io::Status counted_write(io::Write& out, std::uint64_t& written, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (auto s = out.write_all(bytes); !s) return s;
  written += bytes.size();
  return {};
}

}  // namespace

PostingsSerializer::PostingsSerializer(io::Write& output, IndexRecordOption mode,
                                       const FieldNormReader* fieldnorm_reader)
    : output_(&output), mode_(mode), fieldnorm_reader_(fieldnorm_reader) {}

void PostingsSerializer::new_term(std::uint32_t term_doc_freq, bool record_term_freq) {
  block_len_ = 0;
  skip_buffer_.clear();
  postings_buffer_.clear();
  last_doc_in_previous_block_ = 0;
  term_has_freq_ = record_term_freq && has_freq(mode_);
  if (term_has_freq_ && fieldnorm_reader_ != nullptr) {
    const std::uint32_t num_docs = fieldnorm_reader_->num_docs();
    if (num_docs > 0 && num_docs < term_doc_freq) {
      panic(fmt::format("{} >= {}", num_docs, term_doc_freq));
    }
  }
}

void PostingsSerializer::write_doc(DocId doc, std::uint32_t term_freq) {
  docs_[block_len_] = doc;
  freqs_[block_len_] = term_freq;
  if (++block_len_ == COMPRESSION_BLOCK_SIZE) write_block();
}

void PostingsSerializer::write_block() {
  // 0 doubles as "no block yet". 128 ascending ids end at 127 or later, so it cannot be a real
  // block's last id.
  const std::optional<std::uint32_t> initial =
      last_doc_in_previous_block_ == 0 ? std::nullopt : std::optional(last_doc_in_previous_block_);
  const std::uint8_t doc_bits = packer_.num_bits_strictly_sorted(initial, docs_);
  const std::size_t doc_len = packer_.compress_strictly_sorted(initial, docs_, scratch_, doc_bits);
  const DocId last_doc = docs_[COMPRESSION_BLOCK_SIZE - 1];
  write_u32_le(last_doc, skip_buffer_);
  // Widths reach at most 32, so 0x40 shares no bit with them: width 7 is stored as 0x47.
  skip_buffer_.push_back(static_cast<std::uint8_t>(doc_bits | 0x40));
  // Copied out now, because packing the frequencies overwrites scratch_.
  postings_buffer_.insert(postings_buffer_.end(), scratch_.begin(),
                          scratch_.begin() + static_cast<std::ptrdiff_t>(doc_len));
  last_doc_in_previous_block_ = last_doc;

  if (term_has_freq_) {
    std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> minus_one;
    std::uint32_t sum = 0;
    std::uint32_t max_tf = 0;
    for (std::size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
      // Frequencies must be at least 1 here, since 0 would wrap to the largest u32. Taking 1 off
      // can save a bit: a maximum of 8 becomes 7 and fits in 3 bits.
      minus_one[i] = freqs_[i] - 1;
      sum += freqs_[i];
      max_tf = std::max(max_tf, freqs_[i]);
    }
    const std::uint8_t tf_bits = packer_.num_bits(minus_one);
    const std::size_t tf_len = packer_.compress(minus_one, scratch_, tf_bits);
    postings_buffer_.insert(postings_buffer_.end(), scratch_.begin(),
                            scratch_.begin() + static_cast<std::ptrdiff_t>(tf_len));
    skip_buffer_.push_back(tf_bits);
    if (has_positions(mode_)) write_u32_le(sum, skip_buffer_);

    // The block maximum is the pair (smallest fieldnorm id, largest
    // frequency) of the block. BM25 grows with the frequency and shrinks with
    // the length for every average length, so this pair bounds every
    // document of the block whatever the search-time statistics are; the
    // single best document under this segment's average would not. Without
    // field norms the smallest id is 0.
    std::uint8_t min_id = 0;
    if (fieldnorm_reader_ != nullptr) {
      min_id = 255;
      for (std::size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
        min_id = std::min(min_id, fieldnorm_reader_->fieldnorm_id(docs_[i]));
      }
    }
    skip_buffer_.push_back(min_id);
    // A frequency of 1000 is stored as 255, so 255 has to be read as "255 or more" for the bound
    // to hold.
    skip_buffer_.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(max_tf, 255)));
  }
  block_len_ = 0;
}

io::Status PostingsSerializer::close_term(std::uint32_t doc_freq) {
  if (block_len_ > 0) {
    // Without an earlier block prev is 0 and the first delta is the id itself: ids 5, 9, 20 are
    // written as 5, 4, 11.
    DocId prev = last_doc_in_previous_block_;
    for (std::size_t i = 0; i < block_len_; ++i) {
      VInt::serialize_into_vec(docs_[i] - prev, postings_buffer_);
      prev = docs_[i];
    }
    if (term_has_freq_) {
      for (std::size_t i = 0; i < block_len_; ++i) VInt::serialize_into_vec(freqs_[i], postings_buffer_);
    }
    block_len_ = 0;
  }
  // doc_freq must equal the number of documents written, as it alone decides whether a skip length
  // is present. With frequencies and positions an entry takes 12 bytes, so 300 documents give a
  // length of 24 and a tail of 44 documents.
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    std::uint8_t len[VInt::kMaxLen];
    if (auto s = write({len, VInt::serialize_into_buf(skip_buffer_.size(), len)}); !s) return s;
    if (auto s = write(skip_buffer_); !s) return s;
  }
  if (auto s = write(postings_buffer_); !s) return s;
  skip_buffer_.clear();
  postings_buffer_.clear();
  return {};
}

io::Status PostingsSerializer::write(std::span<const std::uint8_t> bytes) {
  return counted_write(*output_, written_, bytes);
}

io::Status PositionSerializer::write(std::span<const std::uint8_t> bytes) {
  return counted_write(*output_, written_, bytes);
}

PositionSerializer::PositionSerializer(io::Write& output) : output_(&output) {
  positions_buffer_.reserve(128'000);
}

void PositionSerializer::write_positions_delta(std::span<const std::uint32_t> deltas) {
  while (!deltas.empty()) {
    // Deltas may cross blocks: with 120 waiting, 20 new ones split into 8 that fill the block and
    // 12 that start the next.
    const std::size_t n = std::min(deltas.size(), COMPRESSION_BLOCK_SIZE - block_len_);
    std::copy_n(deltas.begin(), n, block_.begin() + static_cast<std::ptrdiff_t>(block_len_));
    block_len_ += n;
    deltas = deltas.subspan(n);
    if (block_len_ == COMPRESSION_BLOCK_SIZE) flush_block();
  }
}

void PositionSerializer::flush_block() {
  const std::uint8_t bits = packer_.num_bits(block_);
  const std::size_t len = packer_.compress(block_, scratch_, bits);
  bit_widths_.push_back(bits);
  positions_buffer_.insert(positions_buffer_.end(), scratch_.begin(),
                           scratch_.begin() + static_cast<std::ptrdiff_t>(len));
  block_len_ = 0;
}

io::Status PositionSerializer::close_term() {
  for (std::size_t i = 0; i < block_len_; ++i) VInt::serialize_into_vec(block_[i], positions_buffer_);
  block_len_ = 0;
  std::uint8_t count[VInt::kMaxLen];
  // The count is written even when it is 0, which is how a term with fewer than 128 positions
  // begins.
  if (auto s = write({count, VInt::serialize_into_buf(bit_widths_.size(), count)}); !s) return s;
  if (auto s = write(bit_widths_); !s) return s;
  if (auto s = write(positions_buffer_); !s) return s;
  bit_widths_.clear();
  positions_buffer_.clear();
  return {};
}

io::Status PositionSerializer::close() {
  // Swapping with an empty vector gives up the capacity that clear would keep. Deltas that have
  // not gone through close_term are not written here.
  std::vector<std::uint8_t>().swap(positions_buffer_);
  std::vector<std::uint8_t>().swap(bit_widths_);
  return output_->flush();
}

}  // namespace sorbix::postings
