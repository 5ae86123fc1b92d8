#include "sorbix/postings/block_segment_postings.h"

#include <algorithm>
#include <cmath>

#include "sorbix/common/binary.h"
#include "corruption.h"
#include "sorbix/common/try.h"

namespace sorbix::postings {
namespace {

// Decodes a tail of n documents (deltas from `base`) and, when asked and
// bytes remain after the documents, their n frequencies; frequencies read as
// 1 otherwise. Returns whether bytes followed the documents (a tail written
// with frequencies always has them). Fails on a truncated VInt and on a
// document at or past TERMINATED, which no cursor may return before its end.
io::Result<bool> decode_tail(std::span<const std::uint8_t> bytes, std::uint32_t n, DocId base,
                             bool decode_freqs, DocId* docs, std::uint32_t* freqs) {
  std::uint64_t doc = base;
  for (std::uint32_t i = 0; i < n; ++i) {
    SORBIX_ASSIGN_OR_RETURN(auto&& delta, VInt::deserialize_u64(bytes));
    doc += delta;
    if (delta >= TERMINATED || doc >= TERMINATED) return corrupted(kDocsPastEnd);
    docs[i] = static_cast<DocId>(doc);
  }
  const bool has_freq_bytes = !bytes.empty();
  if (decode_freqs && has_freq_bytes) {
    for (std::uint32_t i = 0; i < n; ++i) {
      SORBIX_ASSIGN_OR_RETURN(auto&& tf, VInt::deserialize_u64(bytes));
      freqs[i] = static_cast<std::uint32_t>(tf);
    }
  } else {
    std::fill_n(freqs, n, 1u);
  }
  return has_freq_bytes;
}

// Whether a decoded packed block is the one its skip entry announces: it
// ends at the entry's last document and rises from the previous block's.
// Only a block wide enough to pass 2^32 from `prev` can wrap around and so
// fall out of order; narrower ones need the one comparison.
bool packed_block_is_sound(const std::array<DocId, COMPRESSION_BLOCK_SIZE>& docs, DocId prev,
                           unsigned num_bits, DocId last) noexcept {
  if (docs[COMPRESSION_BLOCK_SIZE - 1] != last) return false;
  if (std::uint64_t{prev} + (std::uint64_t{COMPRESSION_BLOCK_SIZE} << num_bits) < (std::uint64_t{1} << 32)) [[likely]] {
    return true;
  }
  return docs[0] >= prev && std::is_sorted(docs.begin(), docs.end());
}

}  // namespace

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings p;
  p.docs_.fill(TERMINATED);
  p.freqs_.fill(1);
  p.loaded_ = true;
  return p;
}

io::Result<BlockSegmentPostings> BlockSegmentPostings::open(std::uint32_t doc_freq,
                                                            OwnedBytes data,
                                                            IndexRecordOption field_option,
                                                            IndexRecordOption requested) {
  BlockSegmentPostings p;
  SORBIX_TRY(p.reset(doc_freq, std::move(data), field_option, requested));
  return p;
}

io::Status BlockSegmentPostings::reset(std::uint32_t doc_freq, OwnedBytes data,
                                       IndexRecordOption field_option,
                                       IndexRecordOption requested) {
  // Whatever fails below leaves a cursor without documents.
  docs_.fill(TERMINATED);
  freqs_.fill(1);
  doc_len_ = 0;
  freq_len_ = 0;
  freq_mode_ = FreqDecodeMode::None;
  loaded_ = true;
  doc_freq_ = 0;
  data_ = OwnedBytes();
  block_data_ = {};
  skip_ = SkipReader();
  block_max_cache_.reset();

  std::span<const std::uint8_t> rest = data.bytes();
  std::span<const std::uint8_t> skip_data;
  IndexRecordOption skip_option = field_option;
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    SORBIX_ASSIGN_OR_RETURN(auto&& skip_len, VInt::deserialize_u64(rest));
    if (skip_len > rest.size()) return corrupted(kSkipLengthPastEnd);
    skip_data = rest.first(static_cast<std::size_t>(skip_len));
    rest = rest.subspan(static_cast<std::size_t>(skip_len));
    // A term written without frequencies in a frequency field has the short
    // entries.
    if (skip_data.size() / 8 < doc_freq / COMPRESSION_BLOCK_SIZE) {
      skip_option = IndexRecordOption::Basic;
    }
  }

  FreqDecodeMode freq_mode = FreqDecodeMode::None;
  if (has_freq(skip_option)) {
    freq_mode = has_freq(effective_option(field_option, requested)) ? FreqDecodeMode::Decode
                                                                    : FreqDecodeMode::Skip;
  }

  SORBIX_ASSIGN_OR_RETURN(const auto& extent,
      SkipReader::validate(skip_data, doc_freq, skip_option, rest.size()));

  const std::uint32_t tail_docs = doc_freq % COMPRESSION_BLOCK_SIZE;
  const std::span<const std::uint8_t> tail = rest.subspan(static_cast<std::size_t>(extent.packed_bytes));
  if (doc_freq < COMPRESSION_BLOCK_SIZE) {
    // The tail is the first block: loading it is the check.
    auto has_freq_bytes = decode_tail(tail, tail_docs, 0, freq_mode == FreqDecodeMode::Decode,
                                      docs_.data(), freqs_.data());
    if (!has_freq_bytes) {
      docs_.fill(TERMINATED);
      freqs_.fill(1);
      return std::unexpected(std::move(has_freq_bytes.error()));
    }
    // Without skip data, only the missing frequencies tell a term written
    // without them (a non-text JSON value in a frequency field).
    if (tail_docs > 0 && !*has_freq_bytes) freq_mode = FreqDecodeMode::None;
    doc_len_ = tail_docs;
    freq_len_ = freq_mode == FreqDecodeMode::Decode ? tail_docs : 0;
  } else {
    std::array<DocId, COMPRESSION_BLOCK_SIZE> scratch_docs;
    std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> scratch_freqs;
    SORBIX_TRY_DISCARD(decode_tail(tail, tail_docs, extent.last_doc, has_freq(skip_option),
                                   scratch_docs.data(), scratch_freqs.data()));
    loaded_ = false;
  }
  freq_mode_ = freq_mode;
  doc_freq_ = doc_freq;
  block_data_ = rest;
  skip_ = SkipReader(skip_data, doc_freq, skip_option);
  data_ = std::move(data);
  load_block();
  return {};
}

void BlockSegmentPostings::clear_block() noexcept {
  docs_.fill(TERMINATED);
  doc_len_ = 0;
  freq_len_ = 0;
}

void BlockSegmentPostings::terminate() noexcept {
  // A skip reader in a tail of 0 documents: every later advance or seek
  // stays at the end.
  skip_ = SkipReader();
  block_max_cache_.reset();
  clear_block();
}

void BlockSegmentPostings::load_tail() noexcept {
  const std::uint32_t n = skip_.block_info().tail_num_docs;
  docs_.fill(TERMINATED);
  doc_len_ = 0;
  freq_len_ = 0;
  if (n == 0) return;
  // Checked when the cursor was opened.
  const std::span<const std::uint8_t> bytes = block_data_.subspan(skip_.byte_offset());
  const bool decode_freqs = freq_mode_ == FreqDecodeMode::Decode;
  if (!decode_tail(bytes, n, skip_.last_doc_in_previous_block(), decode_freqs, docs_.data(),
                   freqs_.data())) {
    terminate();
    return;
  }
  doc_len_ = n;
  freq_len_ = decode_freqs ? n : 0;
}

void BlockSegmentPostings::load_packed() noexcept {
  const BlockInfo& info = skip_.block_info();
  const DocId prev = skip_.last_doc_in_previous_block();
  const std::span<const std::uint8_t> bytes = block_data_.subspan(skip_.byte_offset());
  const std::optional<std::uint32_t> initial = prev == 0 ? std::nullopt : std::optional(prev);
  const auto doc_bytes =
      info.strictly_sorted
          ? packer_.decompress_strictly_sorted(initial, bytes, docs_, info.doc_num_bits)
          : packer_.decompress_sorted(prev, bytes, docs_, info.doc_num_bits);
  // The lengths were checked when the cursor was opened; the documents can
  // only be checked once decoded.
  if (!doc_bytes || !packed_block_is_sound(docs_, prev, info.doc_num_bits, skip_.last_doc_in_block())) [[unlikely]] {
    terminate();
    return;
  }
  doc_len_ = COMPRESSION_BLOCK_SIZE;
  freq_len_ = 0;
  if (freq_mode_ == FreqDecodeMode::Decode) {
    if (!packer_.decompress(bytes.subspan(*doc_bytes), freqs_, info.tf_num_bits)) {
      terminate();
      return;
    }
    // Frequencies are stored minus 1 in the strictly sorted layout.
    if (info.strictly_sorted) {
      for (auto& tf : freqs_) tf += 1;
    }
    freq_len_ = COMPRESSION_BLOCK_SIZE;
  }
}

void BlockSegmentPostings::load_block() noexcept {
  if (loaded_) return;
  if (skip_.block_info().kind == BlockInfo::Kind::Tail) {
    load_tail();
  } else {
    load_packed();
  }
  loaded_ = true;
}

void BlockSegmentPostings::advance() noexcept {
  skip_.advance();
  block_max_cache_.reset();
  loaded_ = false;
  load_block();
}

void BlockSegmentPostings::shallow_seek(DocId target) noexcept {
  if (skip_.seek(target)) {
    block_max_cache_.reset();
    loaded_ = false;
  }
}

void BlockSegmentPostings::seek(DocId target) noexcept {
  shallow_seek(target);
  load_block();
}

}  // namespace sorbix::postings
