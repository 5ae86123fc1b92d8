/*
 * Puts a footer behind a file's body and reads it back. FooterProxy hands bytes to an inner writer
 * and hashes them on the way; terminating it appends JSON with the version and checksum, then the
 * JSON's length and a magic number as two little-endian u32 words. Footer::extract walks this
 * layout from the end and returns the footer with the body slice. It does not compare the checksum
 * with the body; that is left to the caller.
 */
#include "sorbix/directory/footer.h"

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"
#include "sorbix/json/json.h"
#include "version_json.h"

namespace sorbix::directory {

namespace {
constexpr std::string_view kNoneUnwrap = "called `Option::unwrap()` on a `None` value";
}  // namespace

std::string Footer::to_json() const {
  return fmt::format(R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
                     version.major, version.minor, version.patch, version.index_format_version, crc);
}

io::Result<Footer> Footer::from_json(std::string_view text) {
  json::Document doc;
  auto root = doc.parse(text);
  Footer footer;
  json::Status st;
  if (root) {
    st = json::NodeRecord("Footer")
             .required("version", [&footer](json::Node v) { return decode(v, footer.version); })
             .required("crc", footer.crc)
             .read(*root);
  } else {
    st = std::unexpected(std::move(root.error()));
  }
  if (!st) {
    // JSON that stops too early keeps its own error kind, so a truncated footer can be told from a
    // malformed one.
    return io::make_error(st.error().is_eof() ? io::ErrorKind::UnexpectedEof : io::ErrorKind::InvalidData,
                          st.error().to_string());
  }
  return footer;
}

io::Result<std::pair<Footer, FileSlice>> Footer::extract(const FileSlice& file) {
  const std::uint64_t len = file.len();
  if (len < 4) {
    return io::unexpected_eof(fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len));
  }
  // Four to seven bytes cannot hold both trailing words; stopping here also keeps len - 8 below
  // from wrapping.
  if (len < 8) return io::fill_buffer_eof();
  SORBIX_ASSIGN_OR_RETURN(auto&& trailer, file.slice_from(len - 8).read_bytes());
  if (trailer.size() != 8) return io::fill_buffer_eof();
  const std::uint32_t json_len = load_u32_le(trailer.data());
  const std::uint32_t magic = load_u32_le(trailer.data() + 4);
  if (magic != kMagic) {
    return io::invalid_data(
        "Footer magic byte mismatch. File corrupted or index was created using old an sorbix version which is not "
        "supported anymore. Please use sorbix 0.15 or above to recreate the index.");
  }
  // Checked before the JSON is read, so a damaged length cannot trigger a very large read.
  if (json_len > kMaxJsonLen) {
    return io::invalid_data(fmt::format(
        "Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the index was created with a "
        "different & old version of sorbix.",
        json_len));
  }
  const std::uint64_t total = std::uint64_t{json_len} + 8;
  if (len < total) {
    return io::unexpected_eof(
        fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).", total));
  }
  // For a 1000-byte file with json_len 92, total is 100: the JSON is bytes 900..992 and the body
  // 0..900.
  SORBIX_ASSIGN_OR_RETURN(auto&& json, file.slice(len - total, len - 8).read_bytes());
  SORBIX_ASSIGN_OR_RETURN(auto&& footer, from_json(json.as_string_view()));
  return std::pair{footer, file.slice_to(len - total)};
}

io::Result<std::size_t> FooterProxy::write(std::span<const std::uint8_t> bytes) {
  SORBIX_ASSERT(writer_ != nullptr, kNoneUnwrap);
  auto n = writer_->write(bytes);
  // Only the n bytes the inner writer accepted are hashed; the caller offers the rest again, and
  // they would otherwise count twice.
  if (n) hasher_.update(bytes.first(*n));
  return n;
}

io::Status FooterProxy::write_all(std::span<const std::uint8_t> bytes) {
  SORBIX_ASSERT(writer_ != nullptr, kNoneUnwrap);
  // The inner sink's own loop, then one checksum pass: the same bytes as
  // repeated `write`s, with fewer virtual calls.
  auto st = writer_->write_all(bytes);
  if (st) hasher_.update(bytes);
  return st;
}

io::Status FooterProxy::flush() {
  SORBIX_ASSERT(writer_ != nullptr, kNoneUnwrap);
  return writer_->flush();
}

io::Status FooterProxy::terminate_ref() {
  SORBIX_ASSERT(writer_ != nullptr, kNoneUnwrap);
  const Footer footer{engine_version(), hasher_.finalize()};
  // Leaves writer_ null even if a step below fails, so a later write, flush or second
  // terminate_ref hits the assertion at its top.
  std::unique_ptr<TerminatingWrite> inner = std::move(writer_);
  std::vector<std::uint8_t> tail;
  tail.reserve(128);
  const std::string json = footer.to_json();
  tail.insert(tail.end(), json.begin(), json.end());
  write_u32_le(static_cast<std::uint32_t>(json.size()), tail);
  write_u32_le(Footer::kMagic, tail);
  // Goes straight to the inner writer, after the hash was finalized, so the checksum covers the
  // body and not the footer.
  if (auto st = inner->write_all(tail); !st) return st;
  return terminate(std::move(inner));
}

}  // namespace sorbix::directory
