/*
 * Lets a test hand a writer to code that expects a terminating output and then inspect what was
 * written. The sink and the test share one SinkState through a shared_ptr, so the bytes and the
 * terminated flag remain readable after the writer is destroyed.
 */
#pragma once
// An in-memory sink for store writers, with an optional write failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/file_slice.h"
#include "sorbix/directory/terminating_write.h"

namespace sorbix::store::testing {

struct SinkState {
  std::vector<std::uint8_t> bytes;
  bool terminated = false;
  // Writes fail once this many bytes have been accepted.
  std::optional<std::size_t> fail_after;
};

class MemorySink final : public directory::TerminatingWrite {
 public:
  explicit MemorySink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // The limit is on the total, and a write that would cross it stores nothing: with fail_after
    // 10 and 8 bytes held, a 3-byte write fails and the 8 stay.
    if (state_->fail_after && state_->bytes.size() + bytes.size() > *state_->fail_after) {
      return std::unexpected(io::IoError(io::ErrorKind::Other, "disk full"));
    }
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  io::Status flush() override { return {}; }
  io::Status terminate_ref() override {
    state_->terminated = true;
    return {};
  }

 private:
  std::shared_ptr<SinkState> state_;
};

inline directory::WritePtr memory_output(const std::shared_ptr<SinkState>& state) {
  return directory::WritePtr(std::make_unique<MemorySink>(state));
}

}  // namespace sorbix::store::testing
