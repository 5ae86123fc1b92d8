/*
 * Keeps one TermInfo per term ordinal in fixed-size blocks, so that an ordinal can be read without
 * decoding those before it. The writer buffers a block, then flush_block writes a metadata record
 * holding the first term whole and bit-packs the other terms as offsets from it. serialize emits
 * the metadata length, the term count, the metadata and then the packed bits. TermInfoStore::get
 * finds the block by division and takes a term's range ends from the entry after it, which is why
 * the writer insists on contiguous ranges.
 */
#include "sorbix/termdict/term_info_store.h"

#include <bit>
#include <string>

#include "sorbix/bitpacker/bitpacker.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::termdict {

namespace {

constexpr std::string_view kBadMetaText = "Failed to deserialize terminfoblockmeta";
constexpr std::string_view kCorruptStoreText = "Term info store is corrupted";
constexpr std::string_view kOrdinalText = "Term ordinal is beyond the term info store";
constexpr std::uint64_t kMaxBlockSpan = std::uint64_t{1} << kMaxTermInfoFieldBits;

constexpr std::uint8_t bit_length(std::uint64_t v) noexcept {
  return static_cast<std::uint8_t>(std::bit_width(v));
}

// A 64-bit element at index 0 of a tail of the packed data is the padded
// 8-byte load near its end.
const bitpacker::BitUnpacker kWordReader(64);

// w bits (w <= 56) at bit position `bit` of d; bits past the end read as 0.
inline std::uint64_t read_bits(std::span<const std::uint8_t> d, std::uint64_t bit, unsigned w) noexcept {
  const std::uint64_t byte = bit >> 3;
  std::uint64_t word;
  if (byte + 8 <= d.size()) [[likely]] {
    word = load_u64_le(d.data() + byte);
  } else if (byte < d.size()) {
    word = kWordReader.get(0, d.subspan(static_cast<std::size_t>(byte)));
  } else {
    return 0;
  }
  // The shift drops up to 7 bits and leaves at least 57, enough for the 56 that w may ask for. For
  // bit 13 and w 5, the load starts at byte 1 and is shifted by 5. A width of 0 gives an empty
  // mask and so 0.
  return (word >> (bit & 7)) & ((std::uint64_t{1} << w) - 1);
}

}  // namespace

void TermInfoBlockMeta::serialize(std::vector<std::uint8_t>& out) const {
  write_u64_le(offset, out);
  ref_term_info.serialize(out);
  out.push_back(doc_freq_nbits);
  out.push_back(postings_offset_nbits);
  out.push_back(positions_offset_nbits);
}

// Mirrors serialize: 8 bytes of offset, 28 of the reference term, then the three widths at bytes
// 36 to 38. The caller must supply all 39 bytes, as no length is checked here.
TermInfoBlockMeta TermInfoBlockMeta::deserialize(const std::uint8_t* in) noexcept {
  TermInfoBlockMeta meta;
  meta.offset = load_u64_le(in);
  meta.ref_term_info = TermInfo::deserialize(in + 8);
  meta.doc_freq_nbits = in[36];
  meta.postings_offset_nbits = in[37];
  meta.positions_offset_nbits = in[38];
  return meta;
}

TermInfoStoreWriter::TermInfoStoreWriter() { buffer_.reserve(kTermInfoBlockSize); }

// The checks all run before the writer changes, so a refused term leaves the count, the last range
// and the buffered block as they were.
io::Status TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  if (info.postings_range.end < info.postings_range.start ||
      info.positions_range.end < info.positions_range.start) {
    return io::invalid_input("Term info range ends before it starts");
  }
  // Readers take a term's end from the next term's start: a gap or an
  // overlap would read back as a different range.
  if (num_terms_ > 0 && (info.postings_range.start != last_.postings_range.end ||
                         info.positions_range.start != last_.positions_range.end)) {
    return io::invalid_input("Term info ranges are not contiguous");
  }
  if (buffer_.empty()) {
    // The first term of a block is stored whole, with 32-bit lengths.
    if (!info.serializable()) {
      return io::invalid_input("Term info postings or positions span 4 GiB or more");
    }
  } else {
    // The others are offsets from it, which readers decode up to 56 bits.
    const TermInfo& ref = buffer_.front();
    if (info.postings_range.end - ref.postings_range.start >= kMaxBlockSpan ||
        info.positions_range.end - ref.positions_range.start >= kMaxBlockSpan) {
      return io::invalid_input("Term info block spans 2^56 bytes or more");
    }
  }
  ++num_terms_;
  last_ = info;
  buffer_.push_back(info);
  if (buffer_.size() == kTermInfoBlockSize) flush_block();
  return {};
}

// Packs the terms after the first as start offsets and doc_freq, then a closing pair of spans that
// serves as the last term's end. Postings 100..110, 110..130 and 130..135 give offsets 10 and 30
// and span 35, so wp is 6. Term 1 reads back as 100 + 10 to 100 + 30, and term 2 ends at 100 + 35.
void TermInfoStoreWriter::flush_block() {
  const std::size_t n = buffer_.size();
  const TermInfo& ref = buffer_.front();
  const std::uint64_t postings_span = buffer_.back().postings_range.end - ref.postings_range.start;
  const std::uint64_t positions_span = buffer_.back().positions_range.end - ref.positions_range.start;

  std::uint32_t max_doc_freq = 0;
  // The first term is skipped because its doc_freq sits in the metadata; a block of one term gets
  // width 0.
  for (std::size_t i = 1; i < n; ++i) max_doc_freq = std::max(max_doc_freq, buffer_[i].doc_freq);
  const std::uint8_t wd = bit_length(max_doc_freq);
  // write_term_info keeps spans below 2^56, so these never need 64 bits.
  const std::uint8_t wp = bit_length(postings_span);
  const std::uint8_t wq = bit_length(positions_span);

  TermInfoBlockMeta{packed_.size(), ref, wd, wp, wq}.serialize(block_metas_);

  bitpacker::BitPacker packer;
  for (std::size_t i = 1; i < n; ++i) {
    const TermInfo& e = buffer_[i];
    packer.write(e.postings_range.start - ref.postings_range.start, wp, packed_);
    packer.write(e.positions_range.start - ref.positions_range.start, wq, packed_);
    packer.write(e.doc_freq, wd, packed_);
  }
  packer.write(postings_span, wp, packed_);
  packer.write(positions_span, wq, packed_);
  packer.flush(packed_);
  buffer_.clear();
}

// Flushes the last block, which may be short. Only the final block may be, because get finds
// blocks by dividing the ordinal, so no term should be written after this call.
io::Status TermInfoStoreWriter::serialize(io::Write& out) {
  if (!buffer_.empty()) flush_block();
  if (auto st = write_u64_le(block_metas_.size(), out); !st) return st;
  if (auto st = write_u64_le(num_terms_, out); !st) return st;
  if (auto st = out.write_all(block_metas_); !st) return st;
  return out.write_all(packed_);
}

io::Result<TermInfoStore> TermInfoStore::open(const FileSlice& slice) {
  if (slice.len() < 16) return io::fill_buffer_eof();
  auto [head_slice, rest] = slice.split(16);
  SORBIX_ASSIGN_OR_RETURN(auto&& head, head_slice.read_bytes());
  if (head.size() < 16) return io::fill_buffer_eof();
  const std::uint64_t meta_bytes = load_u64_le(head.data());
  const std::uint64_t num_terms = load_u64_le(head.data() + 8);
  // Rounds up without adding to num_terms, which comes from the data and could overflow near 2^64.
  const std::uint64_t num_blocks = num_terms / kTermInfoBlockSize + (num_terms % kTermInfoBlockSize != 0);
  if (meta_bytes > rest.len() || meta_bytes % kTermInfoBlockMetaSize != 0 ||
      meta_bytes / kTermInfoBlockMetaSize != num_blocks) {
    return io::invalid_data(std::string(kCorruptStoreText));
  }
  auto [meta_slice, packed_slice] = rest.split(meta_bytes);
  SORBIX_ASSIGN_OR_RETURN(auto&& metas, meta_slice.read_bytes());
  SORBIX_ASSIGN_OR_RETURN(auto&& packed, packed_slice.read_bytes());
  return TermInfoStore(num_terms, std::move(metas), std::move(packed));
}

io::Result<TermInfo> TermInfoStore::get(std::uint64_t term_ord) const {
  if (term_ord >= num_terms_) return io::invalid_data(std::string(kOrdinalText));
  const std::uint64_t block = term_ord / kTermInfoBlockSize;
  const auto inner = static_cast<unsigned>(term_ord % kTermInfoBlockSize);
  const std::uint64_t at = block * kTermInfoBlockMetaSize;
  if (at + kTermInfoBlockMetaSize > metas_.size()) return io::invalid_data(std::string(kBadMetaText));
  const TermInfoBlockMeta meta = TermInfoBlockMeta::deserialize(metas_.data() + at);
  const TermInfo& ref = meta.ref_term_info;
  if (inner == 0) return ref;

  const std::uint64_t offset = meta.offset;
  const unsigned wd = meta.doc_freq_nbits;
  const unsigned wp = meta.postings_offset_nbits;
  const unsigned wq = meta.positions_offset_nbits;
  // The widths and the offset come from the data: a wider field would break the precondition of
  // read_bits, and an offset past the end would make subspan undefined.
  if (wd > kMaxTermInfoFieldBits || wp > kMaxTermInfoFieldBits || wq > kMaxTermInfoFieldBits ||
      offset > packed_.size()) {
    return io::invalid_data(std::string(kCorruptStoreText));
  }
  const auto data = packed_.bytes().subspan(static_cast<std::size_t>(offset));
  const std::uint64_t entry_bits = wp + wq + wd;
  // This term's entry is inner - 1, as the first term is not packed. The next entry gives the
  // ends; for a block's last term that is the closing span pair, whose two fields sit where an
  // entry's offsets do.
  const std::uint64_t b0 = (inner - 1) * entry_bits;
  const std::uint64_t b1 = inner * entry_bits;
  TermInfo info;
  info.postings_range.start = ref.postings_range.start + read_bits(data, b0, wp);
  info.postings_range.end = ref.postings_range.start + read_bits(data, b1, wp);
  info.positions_range.start = ref.positions_range.start + read_bits(data, b0 + wp, wq);
  info.positions_range.end = ref.positions_range.start + read_bits(data, b1 + wp, wq);
  info.doc_freq = static_cast<std::uint32_t>(read_bits(data, b0 + wp + wq, wd));
  if (info.postings_range.end < info.postings_range.start ||
      info.positions_range.end < info.positions_range.start) {
    return io::invalid_data(std::string(kCorruptStoreText));
  }
  return info;
}

}  // namespace sorbix::termdict
