/*
 * Packs several sub-files, each keyed by a field and an idx, into one file, and takes such a file
 * apart again. Writing goes through a single counting writer: each for_field_with_idx call records
 * where the next sub-file starts, and close appends a table of those starts followed by the
 * table's length as a u32. Opening works backwards from that length to the table, then turns
 * neighbouring starts into the byte ranges that lookups slice from the body.
 */
#include "sorbix/directory/composite_file.h"

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::directory {
namespace {

// Smallest table entry: one-byte delta, u32 field, one-byte idx.
constexpr std::uint64_t kMinEntryLen = 6;

}  // namespace

CompositeWrite::CompositeWrite(WritePtr write) : state_(std::make_unique<State>(std::move(write))) {}

io::CountingWriter& CompositeWrite::for_field_with_idx(std::uint32_t field, std::uint64_t idx) {
  const FileAddr addr{field, idx};
  for (const auto& [existing, offset] : state_->offsets) {
    SORBIX_ASSERT(!(existing == addr), "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  // No end is recorded: the sub-file runs until the next call here or until close, so one must be
  // written completely before the next is started.
  state_->offsets.emplace_back(addr, state_->counting.written_bytes());
  return state_->counting;
}

io::Status CompositeWrite::close() && {
  State& s = *state_;
  const std::uint64_t table_start = s.counting.written_bytes();
  std::vector<std::uint8_t> table;
  table.reserve(1 + s.offsets.size() * 12);
  VInt::serialize_into_vec(s.offsets.size(), table);
  std::uint64_t previous = 0;
  for (const auto& [addr, offset] : s.offsets) {
    // Starts are stored as differences: 0, 100 and 250 become 0, 100 and 150. That relies on the
    // entries staying in the order they were recorded.
    VInt::serialize_into_vec(offset - previous, table);
    write_u32_le(addr.field, table);
    VInt::serialize_into_vec(addr.idx, table);
    previous = offset;
  }
  if (auto st = s.counting.write_all(table); !st) return st;
  // Taken before the length word goes out, so it covers the count and the entries but not those
  // last four bytes, which open splits off first.
  const std::uint64_t table_len = s.counting.written_bytes() - table_start;
  if (auto st = write_u32_le(static_cast<std::uint32_t>(table_len), s.counting); !st) return st;
  if (auto st = s.counting.flush(); !st) return st;
  auto st = std::move(s.write).terminate();
  state_.reset();
  return st;
}

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), {}); }

io::Result<CompositeFile> CompositeFile::open(const FileSlice& data) {
  const std::uint64_t len = data.len();
  if (len < 4) {
    return io::invalid_data(fmt::format("Composite file is smaller than its table length (len={}).", len));
  }
  auto [rest, len_slice] = data.split_from_end(4);
  SORBIX_ASSIGN_OR_RETURN(auto&& len_bytes, len_slice.read_bytes());
  if (len_bytes.size() != 4) return io::fill_buffer_eof();
  const std::uint64_t table_len = load_u32_le(len_bytes.data());
  if (table_len > rest.len()) {
    return io::invalid_data(fmt::format("Composite file table length {} exceeds the {} bytes before it.", table_len,
                                        rest.len()));
  }
  const std::uint64_t table_start = rest.len() - table_len;
  SORBIX_ASSIGN_OR_RETURN(auto&& table_bytes, rest.slice_from(table_start).read_bytes());
  if (table_bytes.size() != table_len) return io::fill_buffer_eof();

  ByteCursor cursor = table_bytes.bytes();
  SORBIX_ASSIGN_OR_RETURN(auto&& count, VInt::deserialize_u64(cursor));
  // Dividing the bytes left by the smallest entry bounds the count before reserve uses it: 20
  // bytes left allow at most 3 entries, so a damaged count cannot ask for a huge allocation.
  if (count > cursor.size() / kMinEntryLen) {
    return io::invalid_data(fmt::format("Composite file table lists {} entries in {} bytes.", count, table_len));
  }
  std::vector<std::pair<FileAddr, std::uint64_t>> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    SORBIX_ASSIGN_OR_RETURN(auto&& delta, VInt::deserialize_u64(cursor));
    SORBIX_ASSIGN_OR_RETURN(auto&& field, read_u32_le(cursor));
    SORBIX_ASSIGN_OR_RETURN(auto&& idx, VInt::deserialize_u64(cursor));
    // Offsets only grow; one past the body (or wrapping around) means the
    // table is damaged, and no lookup may reach outside the body.
    if (delta > table_start - offset) {
      return io::invalid_data(
          fmt::format("Composite file sub-file offset reaches past the body ({} bytes).", table_start));
    }
    // The check above keeps offset at or below table_start, so the subtraction in the next round
    // cannot wrap.
    offset += delta;
    entries.emplace_back(FileAddr{field, idx}, offset);
  }

  std::unordered_map<FileAddr, std::pair<std::uint64_t, std::uint64_t>, FileAddrHash> index;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With starts 0, 100 and 250 and the table at 300, the ranges are 0..100, 100..250 and
    // 250..300. Two equal starts give the first an empty range.
    const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // If a table lists a key twice, the later range wins.
    index.insert_or_assign(entries[i].first, std::pair{entries[i].second, end});
  }
  return CompositeFile(rest.slice_to(table_start), std::move(index));
}

sorbix::Result<std::shared_ptr<const CompositeFile>> CompositeFile::open_shared(const FileSlice& data) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& file, open(data));
  return std::make_shared<const CompositeFile>(std::move(file));
}

// An absent key gives nullopt, while a sub-file that was started but got no bytes gives an empty
// slice.
std::optional<FileSlice> CompositeFile::open_read_with_idx(std::uint32_t field, std::uint64_t idx) const {
  auto it = offsets_index_.find(FileAddr{field, idx});
  if (it == offsets_index_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace sorbix::directory
