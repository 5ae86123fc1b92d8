// The stored scanner database: the compiled form of the tag patterns kept in
// the cache folder, so that a process that tags a few messages reads it
// instead of compiling it. The file is checked whole before any of it is
// used: a file that is short, long, damaged or made for other patterns,
// another library version or another processor is never handed to the
// library (it is compiled again and the file replaced).

#include <cstring>
#include <limits>

#include "sorbix/common/binary.h"
#include "sorbix/common/crc32.h"
#include "tagging_internal.h"

namespace threadseek::tagging_detail {
namespace {

constexpr std::string_view kMagic{"tstagdb\0", 8};
constexpr std::uint32_t kLayoutVersion = 1;
// magic, layout version, pattern hash, tune, cpu features, version length
constexpr std::size_t kFixedHeaderBytes = 8 + 4 + 8 + 4 + 8 + 2;
constexpr std::size_t kLengthBytes = 8;
constexpr std::size_t kChecksumBytes = 4;

void put_u16(std::string& out, std::uint16_t v) {
  std::uint8_t b[2];
  sorbix::store_u16_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 2);
}
void put_u32(std::string& out, std::uint32_t v) {
  std::uint8_t b[4];
  sorbix::store_u32_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  std::uint8_t b[8];
  sorbix::store_u64_le(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}
const std::uint8_t* bytes_at(std::string_view file, std::size_t offset) {
  return reinterpret_cast<const std::uint8_t*>(file.data()) + offset;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) noexcept {
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string encode_scanner_file(const ScannerFileKey& key, std::string_view database) {
  const std::string_view version =
      std::string_view(key.library_version).substr(0, std::numeric_limits<std::uint16_t>::max());
  std::string out;
  out.reserve(kFixedHeaderBytes + version.size() + kLengthBytes + database.size() + kChecksumBytes);
  out.append(kMagic);
  put_u32(out, kLayoutVersion);
  put_u64(out, key.pattern_hash);
  put_u32(out, key.tune);
  put_u64(out, key.cpu_features);
  put_u16(out, static_cast<std::uint16_t>(version.size()));
  out.append(version);
  put_u64(out, database.size());
  out.append(database);
  put_u32(out, sorbix::crc32(std::string_view(out)));
  return out;
}

std::optional<std::string_view> decode_scanner_file(std::string_view file, const ScannerFileKey& key) {
  if (file.size() < kFixedHeaderBytes + kLengthBytes + kChecksumBytes) return std::nullopt;
  if (file.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  if (sorbix::load_u32_le(bytes_at(file, 8)) != kLayoutVersion) return std::nullopt;
  const std::size_t version_size = sorbix::load_u16_le(bytes_at(file, kFixedHeaderBytes - 2));
  const std::size_t length_at = kFixedHeaderBytes + version_size;
  if (file.size() < length_at + kLengthBytes + kChecksumBytes) return std::nullopt;
  const std::uint64_t database_size = sorbix::load_u64_le(bytes_at(file, length_at));
  const std::size_t database_at = length_at + kLengthBytes;
  // The whole file is the header, the database and the checksum: nothing
  // missing, nothing after it.
  if (database_size != file.size() - database_at - kChecksumBytes) return std::nullopt;
  const std::size_t checksum_at = file.size() - kChecksumBytes;
  if (sorbix::crc32(file.substr(0, checksum_at)) != sorbix::load_u32_le(bytes_at(file, checksum_at))) {
    return std::nullopt;
  }
  ScannerFileKey stored;
  stored.pattern_hash = sorbix::load_u64_le(bytes_at(file, 12));
  stored.tune = sorbix::load_u32_le(bytes_at(file, 20));
  stored.cpu_features = sorbix::load_u64_le(bytes_at(file, 24));
  stored.library_version = std::string(file.substr(kFixedHeaderBytes, version_size));
  if (!(stored == key)) return std::nullopt;
  return file.substr(database_at, static_cast<std::size_t>(database_size));
}

}  // namespace threadseek::tagging_detail
