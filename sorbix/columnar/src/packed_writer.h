#pragma once
// Streams a packed bit stream to a writer through a small buffer. The first
// writer error is kept and returned by finish(); nothing more is written
// after it.

#include <cstdint>
#include <vector>

#include "sorbix/bitpacker/bitpacker.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar::detail {

class PackedStreamWriter {
 public:
  PackedStreamWriter(io::Write& out, std::uint8_t num_bits) : out_(out), num_bits_(num_bits) {
    buffer_.reserve(kSpill + 16);
  }

  void add(std::uint64_t value) {
    packer_.write(value, num_bits_, buffer_);
    if (buffer_.size() >= kSpill) [[unlikely]] spill();
  }
  // Sets the width of the next values. The stream must be at a byte
  // boundary (blocks of 512 values always end on one).
  void set_num_bits(std::uint8_t num_bits) noexcept { num_bits_ = num_bits; }

  io::Status finish() {
    packer_.close(buffer_);
    spill();
    return status_;
  }

 private:
  static constexpr std::size_t kSpill = 1 << 14;
  void spill() {
    if (status_ && !buffer_.empty()) status_ = out_.write_all(buffer_);
    buffer_.clear();
  }

  io::Write& out_;
  std::uint8_t num_bits_;
  bitpacker::BitPacker packer_;
  std::vector<std::uint8_t> buffer_;
  io::Status status_;
};

// ceil(num_values * num_bits / 8): the bytes of a packed stream.
constexpr std::uint64_t packed_len(std::uint64_t num_values, std::uint8_t num_bits) noexcept {
  return (num_values * num_bits + 7) / 8;
}

}  // namespace sorbix::columnar::detail
