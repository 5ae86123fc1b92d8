#pragma once
// The terminating sink over one open file: terminating makes the file's data
// durable, at once or (given the folder's deferred syncs) by the folder's
// next commit point.

#include <filesystem>
#include <memory>

#include "sorbix/directory/terminating_write.h"

namespace sorbix::directory {

namespace detail {
class DeferredSyncs;
}

class SafeFileWriter final : public TerminatingWrite {
 public:
  // Takes ownership of an open, writable descriptor.
  explicit SafeFileWriter(int fd) noexcept : fd_(fd) {}
  // Terminating hands the descriptor of the file at `path` to `deferred`.
  SafeFileWriter(int fd, std::filesystem::path path, std::shared_ptr<detail::DeferredSyncs> deferred) noexcept
      : fd_(fd), path_(std::move(path)), deferred_(std::move(deferred)) {}
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  ~SafeFileWriter() override;

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  io::Status flush() override { return {}; }
  // fdatasync (retried while interrupted), or the hand-over to the deferred
  // syncs.
  io::Status terminate_ref() override;

 private:
  int fd_;
  std::filesystem::path path_;
  std::shared_ptr<detail::DeferredSyncs> deferred_;
};

}  // namespace sorbix::directory
