#pragma once
// OwnedBytes: an immutable view of bytes that keeps their owner alive.
// Copying or slicing shares the owner (one reference count increment); no
// bytes are ever copied. Owners: a heap vector, a static empty range, a
// memory map.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbix {

// Holds immutable bytes at a fixed address for as long as it lives.
class ByteOwner {
 public:
  virtual ~ByteOwner() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
};

class OwnedBytes {
 public:
  // Same as empty().
  OwnedBytes();

  static OwnedBytes empty();
  static OwnedBytes from_vec(std::vector<std::uint8_t> bytes);
  // Copies the bytes into a new heap owner (tests, small buffers).
  static OwnedBytes copy_from(std::span<const std::uint8_t> bytes);
  static OwnedBytes copy_from(std::string_view text);
  // Views all of the owner's bytes.
  static OwnedBytes from_shared_owner(std::shared_ptr<const ByteOwner> owner);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t len() const noexcept { return size_; }
  // (The static empty() above is the factory; this is the query.)
  bool is_empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  // [from, to) of this view. from > to or to > size() stops the program.
  OwnedBytes slice(std::size_t from, std::size_t to) const;
  OwnedBytes slice_from(std::size_t from) const { return slice(from, size_); }
  OwnedBytes slice_to(std::size_t to) const { return slice(0, to); }
  // ([0, mid), [mid, size)); mid > size() stops the program with "mid > len".
  std::pair<OwnedBytes, OwnedBytes> split(std::size_t mid) const;
  // Drops the first n bytes of this view; n > size() stops the program.
  void advance(std::size_t n);

  // "OwnedBytes([1, 2, 3], len=3)": at most the first ten bytes are listed.
  std::string debug() const;

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) noexcept {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  OwnedBytes(const std::uint8_t* data, std::size_t size, std::shared_ptr<const ByteOwner> owner) noexcept
      : data_(data), size_(size), owner_(std::move(owner)) {}

  const std::uint8_t* data_;
  std::size_t size_;
  std::shared_ptr<const ByteOwner> owner_;
};

}  // namespace sorbix
