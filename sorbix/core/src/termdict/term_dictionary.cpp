/*
 * Maps term bytes to ordinals through an FST, and ordinals to TermInfo records through a term info
 * store, with both kept in one file. The builder numbers keys from 0 in insertion order; each key
 * needs one value after it, and finish closes the FST before it appends the store and the trailer.
 * The layout is FST, store, u64 store length, u32 version, u32 type. The reader works backwards
 * from the end, peeling off type, version and length to learn where the FST stops. Lookups then go
 * from key to ordinal to TermInfo.
 */
#include "sorbix/termdict/term_dictionary.h"

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::termdict {

namespace {

// Trailer after the store: u64 store length, u32 version.
constexpr std::uint64_t kInnerTrailerSize = 12;
// The u32 type tag that ends a finished dictionary; open strips it before the inner trailer is
// read.
constexpr std::uint64_t kTypeSize = 4;

io::IoError fst_open_error(const fst::FstIoError& error) {
  return io::IoError(io::ErrorKind::InvalidData,
                     fmt::format("Fst data is corrupted: {}", error.debug()));
}

}  // namespace

// These bytes stop at the version, without the type tag that finish writes, so they suit
// open_without_type and not open.
const OwnedBytes& TermDictionary::empty_bytes() {
  // Built once; C++ guarantees one initialisation under concurrent first use.
  static const OwnedBytes bytes = [] {
    io::VecWriter out(fst::FstBuilder::memory().finish_into_vec());
    io::CountingWriter counting(out);
    TermInfoStoreWriter store;
    const bool written = store.serialize(counting).has_value() &&
                         write_u64_le(counting.written_bytes(), out).has_value() &&
                         write_u32_le(kFstDictionaryVersion, out).has_value();
    SORBIX_ASSERT(written, "Writing in a Vec<u8> should never fail");
    return OwnedBytes::from_vec(out.take());
  }();
  return bytes;
}

io::IoError fst_corruption_error(const fst::FstError& error) {
  return fst_open_error(fst::FstIoError(error));
}

// ---- builder ----

io::Result<TermDictionaryBuilder> TermDictionaryBuilder::create(io::Write& writer) {
  auto fst = fst::FstBuilder::create(writer);
  if (!fst) return std::unexpected(fst::fst_error_into_io_error(io::ErrorKind::Other, fst.error()));
  return TermDictionaryBuilder(writer, std::move(*fst));
}

// A key's ordinal is the number of keys inserted before it. The count moves only after the FST
// accepts the key, so a refused key uses up no ordinal.
io::Status TermDictionaryBuilder::insert_key(std::span<const std::uint8_t> key) {
  if (auto st = fst_.insert(key, term_ord_); !st) {
    return std::unexpected(fst::fst_error_into_io_error(io::ErrorKind::Other, st.error()));
  }
  ++term_ord_;
  return {};
}

// With two keys inserted and one value stored, 1 >= 2 is false and the value goes to ordinal 1; a
// further value meets 2 >= 2 and is refused.
io::Status TermDictionaryBuilder::insert_value(const TermInfo& info) {
  // One value per key, each after its key: anything else would pair terms
  // with the wrong postings.
  if (store_.num_terms() >= term_ord_) {
    return io::invalid_input("Term info inserted without its term key");
  }
  return store_.write_term_info(info);
}

io::Status TermDictionaryBuilder::finish() {
  if (store_.num_terms() != term_ord_) {
    return io::invalid_input("Term key inserted without its term info");
  }
  if (auto st = fst_.finish(); !st) {
    return std::unexpected(fst::fst_error_into_io_error(io::ErrorKind::Other, st.error()));
  }
  // Only the store's bytes pass through the counter. The length and version go straight to the
  // writer, so the recorded length is exactly what open_without_type has to split off.
  io::CountingWriter counting(*writer_);
  if (auto st = store_.serialize(counting); !st) return st;
  if (auto st = write_u64_le(counting.written_bytes(), *writer_); !st) return st;
  if (auto st = write_u32_le(kFstDictionaryVersion, *writer_); !st) return st;
  return write_u32_le(kFstDictionaryType, *writer_);
}

// ---- reader ----

io::Result<TermDictionary> TermDictionary::open(const FileSlice& slice) {
  if (slice.len() < kTypeSize) return io::fill_buffer_eof();
  auto [main, type_slice] = slice.split_from_end(kTypeSize);
  SORBIX_ASSIGN_OR_RETURN(auto&& type_bytes, type_slice.read_bytes());
  if (type_bytes.size() < kTypeSize) return io::fill_buffer_eof();
  const std::uint32_t type = load_u32_le(type_bytes.data());
  if (type != kFstDictionaryType) {
    return io::invalid_data(fmt::format("Unsuported dictionary type, expected {}, found {}",
                                        kFstDictionaryType, type));
  }
  return open_without_type(main);
}

io::Result<TermDictionary> TermDictionary::open_without_type(const FileSlice& slice) {
  if (slice.len() < kInnerTrailerSize) return io::fill_buffer_eof();
  auto [rest, trailer_slice] = slice.split_from_end(kInnerTrailerSize);
  SORBIX_ASSIGN_OR_RETURN(auto&& trailer, trailer_slice.read_bytes());
  if (trailer.size() < kInnerTrailerSize) return io::fill_buffer_eof();
  const std::uint64_t store_len = load_u64_le(trailer.data());
  const std::uint32_t version = load_u32_le(trailer.data() + 8);
  if (version != kFstDictionaryVersion) {
    return io::invalid_data(fmt::format("Unsuported fst version, expected {}, found {}",
                                        kFstDictionaryVersion, version));
  }
  // The length comes from the data, so it is checked before it serves as a split point: a store of
  // 300 bytes cannot come out of 200 remaining ones.
  if (store_len > rest.len()) {
    return io::invalid_data("Term info store length exceeds the term dictionary");
  }
  auto [fst_slice, store_slice] = rest.split_from_end(store_len);
  SORBIX_ASSIGN_OR_RETURN(auto&& fst_bytes, fst_slice.read_bytes());
  auto fst = fst::Fst::open(std::move(fst_bytes));
  if (!fst) return std::unexpected(fst_open_error(fst::FstIoError(fst.error())));
  SORBIX_ASSIGN_OR_RETURN(auto&& store, TermInfoStore::open(store_slice));
  // Every key has one term info; a mismatch means one of the two is damaged
  // and ordinals would point at the wrong terms.
  if (fst->len() != store.num_terms()) {
    return io::invalid_data("Term dictionary FST and term info store disagree on the term count");
  }
  return TermDictionary(std::move(*fst), std::move(store));
}

TermDictionary TermDictionary::empty() {
  auto dict = open_without_type(FileSlice::from_owned_bytes(empty_bytes()));
  SORBIX_ASSERT(dict.has_value(), "the empty term dictionary always opens");
  return std::move(*dict);
}

io::Result<std::optional<std::uint64_t>> TermDictionary::term_ord(std::span<const std::uint8_t> key) const {
  SORBIX_ASSIGN_OR_RETURN_WITH(fst_corruption_error, auto&& r, fst_.get(key));
  return r;
}

// An unknown key gives an empty optional, not an error; errors are kept for lookups that fail in
// the FST or the store.
io::Result<std::optional<TermInfo>> TermDictionary::get(std::span<const std::uint8_t> key) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& ord, term_ord(key));
  if (!ord.has_value()) return std::optional<TermInfo>{};
  SORBIX_ASSIGN_OR_RETURN(auto&& info, store_.get(*ord));
  return std::optional<TermInfo>{info};
}

}  // namespace sorbix::termdict
