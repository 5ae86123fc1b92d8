#pragma once
// The terminating sink over one open file: terminating syncs the file's data.

#include "sorbix/directory/terminating_write.h"

namespace sorbix::directory {

class SafeFileWriter final : public TerminatingWrite {
 public:
  // Takes ownership of an open, writable descriptor.
  explicit SafeFileWriter(int fd) noexcept : fd_(fd) {}
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  ~SafeFileWriter() override;

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  io::Status flush() override { return {}; }
  // fdatasync, retried while interrupted.
  io::Status terminate_ref() override;

 private:
  int fd_;
};

}  // namespace sorbix::directory
