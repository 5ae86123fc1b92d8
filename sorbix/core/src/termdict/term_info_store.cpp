#include "sorbix/termdict/term_info_store.h"

#include <bit>
#include <string>

#include "sorbix/bitpacker/bitpacker.h"
#include "sorbix/common/binary.h"

namespace sorbix::termdict {

namespace {

constexpr std::string_view kBadMetaText = "Failed to deserialize terminfoblockmeta";
constexpr std::string_view kCorruptStoreText = "Term info store is corrupted";
constexpr std::string_view kOrdinalText = "Term ordinal is beyond the term info store";
constexpr std::uint64_t kMaxBlockSpan = std::uint64_t{1} << kMaxTermInfoFieldBits;

constexpr std::uint8_t bit_length(std::uint64_t v) noexcept {
  return static_cast<std::uint8_t>(std::bit_width(v));
}

// w bits (w <= 56) at bit position `bit` of d; bits past the end read as 0.
inline std::uint64_t read_bits(std::span<const std::uint8_t> d, std::uint64_t bit, unsigned w) noexcept {
  if (w == 0) return 0;
  const std::uint64_t byte = bit >> 3;
  if (byte >= d.size()) return 0;
  // A 64-bit element at index 0 of the tail is the padded 8-byte load.
  static const bitpacker::BitUnpacker kWord(64);
  const std::uint64_t word = kWord.get(0, d.subspan(static_cast<std::size_t>(byte)));
  return (word >> (bit & 7)) & ((std::uint64_t{1} << w) - 1);
}

}  // namespace

TermInfoStoreWriter::TermInfoStoreWriter() { buffer_.reserve(kTermInfoBlockSize); }

io::Status TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  if (!info.serializable()) {
    return io::invalid_input("Term info postings or positions span 4 GiB or more");
  }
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
  if (!buffer_.empty()) {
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

void TermInfoStoreWriter::flush_block() {
  const std::size_t n = buffer_.size();
  const TermInfo& ref = buffer_.front();
  const std::uint64_t postings_span = buffer_.back().postings_range.end - ref.postings_range.start;
  const std::uint64_t positions_span = buffer_.back().positions_range.end - ref.positions_range.start;

  std::uint32_t max_doc_freq = 0;
  for (std::size_t i = 1; i < n; ++i) max_doc_freq = std::max(max_doc_freq, buffer_[i].doc_freq);
  const std::uint8_t wd = bit_length(max_doc_freq);
  // write_term_info keeps spans below 2^56, so these never need 64 bits.
  const std::uint8_t wp = bit_length(postings_span);
  const std::uint8_t wq = bit_length(positions_span);

  write_u64_le(packed_.size(), block_metas_);
  const std::size_t at = block_metas_.size();
  block_metas_.resize(at + TermInfo::kSerializedSize);
  ref.serialize_to(block_metas_.data() + at);
  block_metas_.push_back(wd);
  block_metas_.push_back(wp);
  block_metas_.push_back(wq);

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
  auto head = head_slice.read_bytes();
  if (!head) return std::unexpected(std::move(head).error());
  if (head->size() < 16) return io::fill_buffer_eof();
  const std::uint64_t meta_bytes = load_u64_le(head->data());
  const std::uint64_t num_terms = load_u64_le(head->data() + 8);
  const std::uint64_t num_blocks = num_terms / kTermInfoBlockSize + (num_terms % kTermInfoBlockSize != 0);
  if (meta_bytes > rest.len() || meta_bytes % kTermInfoBlockMetaSize != 0 ||
      meta_bytes / kTermInfoBlockMetaSize != num_blocks) {
    return io::invalid_data(std::string(kCorruptStoreText));
  }
  auto [meta_slice, packed_slice] = rest.split(meta_bytes);
  auto metas = meta_slice.read_bytes();
  if (!metas) return std::unexpected(std::move(metas).error());
  auto packed = packed_slice.read_bytes();
  if (!packed) return std::unexpected(std::move(packed).error());
  return TermInfoStore(num_terms, std::move(*metas), std::move(*packed));
}

TermInfoStore TermInfoStore::empty() { return TermInfoStore(0, OwnedBytes::empty(), OwnedBytes::empty()); }

io::Result<TermInfo> TermInfoStore::get(std::uint64_t term_ord) const {
  if (term_ord >= num_terms_) return io::invalid_data(std::string(kOrdinalText));
  const std::uint64_t block = term_ord / kTermInfoBlockSize;
  const auto inner = static_cast<unsigned>(term_ord % kTermInfoBlockSize);
  const std::uint64_t at = block * kTermInfoBlockMetaSize;
  if (at + kTermInfoBlockMetaSize > metas_.size()) return io::invalid_data(std::string(kBadMetaText));
  const std::uint8_t* meta = metas_.data() + at;
  const TermInfo ref = TermInfo::deserialize(meta + 8);
  if (inner == 0) return ref;

  const std::uint64_t offset = load_u64_le(meta);
  const unsigned wd = meta[36];
  const unsigned wp = meta[37];
  const unsigned wq = meta[38];
  if (wd > kMaxTermInfoFieldBits || wp > kMaxTermInfoFieldBits || wq > kMaxTermInfoFieldBits ||
      offset > packed_.size()) {
    return io::invalid_data(std::string(kCorruptStoreText));
  }
  const auto data = packed_.bytes().subspan(static_cast<std::size_t>(offset));
  const std::uint64_t entry_bits = wp + wq + wd;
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
