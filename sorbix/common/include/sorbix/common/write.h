#pragma once
// Byte sinks. Every engine writer writes through io::Write; VecWriter collects
// in memory and CountingWriter counts what passes so writers know the offset
// of what they write next.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sorbix/common/io_error.h"

namespace sorbix::io {

class Write {
 public:
  Write() = default;
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
  virtual ~Write() = default;

  // Writes every byte or fails; a failure leaves an unknown prefix written.
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual Status flush() = 0;

  // Convenience forms over write_all.
  Status write_str(std::string_view text) {
    return write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  Status write_byte(std::uint8_t byte) { return write_all({&byte, 1}); }
};

// Appends to a vector it owns.
class VecWriter final : public Write {
 public:
  VecWriter() = default;
  explicit VecWriter(std::vector<std::uint8_t> initial) : data_(std::move(initial)) {}

  Status write_all(std::span<const std::uint8_t> bytes) override {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status flush() override { return {}; }

  const std::vector<std::uint8_t>& data() const noexcept { return data_; }
  std::size_t size() const noexcept { return data_.size(); }
  // Hands over the bytes written so far and leaves the writer empty.
  std::vector<std::uint8_t> take() noexcept { return std::exchange(data_, {}); }
  void clear() noexcept { data_.clear(); }

 private:
  std::vector<std::uint8_t> data_;
};

// Passes bytes on to another writer, counting those that were written.
class CountingWriter final : public Write {
 public:
  explicit CountingWriter(Write& inner) noexcept : inner_(&inner) {}
  // Wrapping another counting writer (chosen over the deleted copy).
  explicit CountingWriter(CountingWriter& inner) noexcept : inner_(&inner) {}

  Status write_all(std::span<const std::uint8_t> bytes) override {
    Status status = inner_->write_all(bytes);
    if (status) written_bytes_ += bytes.size();
    return status;
  }
  Status flush() override { return inner_->flush(); }

  std::uint64_t written_bytes() const noexcept { return written_bytes_; }
  Write& inner() noexcept { return *inner_; }

 private:
  Write* inner_;
  std::uint64_t written_bytes_ = 0;
};

}  // namespace sorbix::io
