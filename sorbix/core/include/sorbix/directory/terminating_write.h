#pragma once
// Byte sinks that must be finished explicitly, and the buffered writer every
// engine file is written through.
//
// A file counts as complete only once its writer was terminated: terminating
// writes out buffers, appends the footer where the sink adds one and syncs the
// file's data. A writer dropped without terminating keeps the bytes it had
// written, but gets no footer and no sync, so readers refuse the file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"

namespace sorbix::directory {

// The error of a sink that accepts no bytes of a non-empty remainder.
io::IoError write_zero_error(std::string_view text);

class TerminatingWrite : public io::Write {
 public:
  TerminatingWrite() = default;
  ~TerminatingWrite() override = default;

  // One write: the number of leading bytes accepted, possibly fewer than
  // given; 0 only for an empty input or a sink that cannot take more.
  virtual io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;

  // Repeats `write` until all is accepted; retries interrupted writes and
  // fails with "failed to write whole buffer" when a write accepts nothing.
  io::Status write_all(std::span<const std::uint8_t> bytes) override;

  // Finishes the sink. Called once, by `terminate`, never directly.
  virtual io::Status terminate_ref() = 0;
};

// A sink appending to a vector its caller keeps: files built in memory (a
// composite part, a test's expected bytes). Terminating adds nothing.
class VecTerminatingWrite final : public TerminatingWrite {
 public:
  explicit VecTerminatingWrite(std::vector<std::uint8_t>& out) noexcept : out_(out) {}
  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  io::Status flush() override { return {}; }
  io::Status terminate_ref() override { return {}; }

 private:
  std::vector<std::uint8_t>& out_;
};

// Terminates and releases a sink.
io::Status terminate(std::unique_ptr<TerminatingWrite> sink);

// Buffered writer over a terminating sink (8 KiB buffer).
class WritePtr final : public TerminatingWrite {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit WritePtr(std::unique_ptr<TerminatingWrite> inner);
  WritePtr(WritePtr&& other) noexcept;
  WritePtr& operator=(WritePtr&& other) noexcept;
  // Writes out the buffer (errors ignored) unless terminated or abandoned
  // mid-write, then releases the sink without terminating it.
  ~WritePtr() override;

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  io::Status write_all(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() < kCapacity - len_) [[likely]] {
      // memcpy from the null data of an empty span is undefined.
      if (!bytes.empty()) std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
      len_ += bytes.size();
      return {};
    }
    return write_all_cold(bytes);
  }
  // Writes out the buffer, then flushes the sink.
  io::Status flush() override;
  io::Status terminate_ref() override;

  // Flush, terminate the sink and release it.
  io::Status terminate() &&;

  // Writes out the buffer and hands the sink over.
  io::Result<std::unique_ptr<TerminatingWrite>> into_inner() &&;

  std::size_t buffered_len() const noexcept { return len_; }

 private:
  io::Status write_all_cold(std::span<const std::uint8_t> bytes);
  io::Status flush_buf();
  void release();

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t len_ = 0;
  std::unique_ptr<TerminatingWrite> inner_;
  bool panicked_ = false;  // an inner write was under way and never returned
};

}  // namespace sorbix::directory
