#pragma once
// The end of every file written through ManagedDirectory::open_write:
//   body | compact JSON {"version":{...},"crc":N} | u32 LE JSON length | u32 LE 1337
// The checksum is the CRC-32 of the body; it is recorded, never compared.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sorbix/common/crc32.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/version.h"
#include "sorbix/directory/terminating_write.h"

namespace sorbix::directory {

struct Footer {
  static constexpr std::uint32_t kMagic = 1337;
  static constexpr std::uint32_t kMaxJsonLen = 50000;

  Version version;
  std::uint32_t crc = 0;

  // Compact JSON, keys in declaration order.
  std::string to_json() const;
  // Lenient reading: keys in any order, unknown keys skipped, the array
  // form accepted; the reader's text on failure.
  static io::Result<Footer> from_json(std::string_view text);

  // Splits a footed file into its footer and its body (sharing the handle).
  static io::Result<std::pair<Footer, FileSlice>> extract(const FileSlice& file);

  friend bool operator==(const Footer&, const Footer&) = default;
};

// Checksums the body as it passes and appends the footer on termination.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> inner) noexcept : writer_(std::move(inner)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  io::Status write_all(std::span<const std::uint8_t> bytes) override;
  io::Status flush() override;
  io::Status terminate_ref() override;

 private:
  Crc32Hasher hasher_;
  std::unique_ptr<TerminatingWrite> writer_;  // null once terminated
};

}  // namespace sorbix::directory

namespace sorbix {
using directory::Footer;
}  // namespace sorbix
