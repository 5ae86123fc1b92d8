/*
 * Implements byte views that keep their buffer alive: a pointer and length into memory held by a
 * shared ByteOwner. The factories that take bytes wrap them in a vector owner and pass through
 * from_shared_owner, while slicing and splitting only adjust pointer and length and share the same
 * owner, copying no bytes. Ranges outside the view end in a panic or a failed assertion.
 */
#include "sorbix/common/owned_bytes.h"

#include <fmt/core.h>

#include "sorbix/common/assert.h"

namespace sorbix {
namespace {

class VecOwner final : public ByteOwner {
 public:
  explicit VecOwner(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  // Views keep raw pointers into this vector, so it must not change after construction; owners are
  // shared as const for that reason.
  std::span<const std::uint8_t> bytes() const override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class StaticEmptyOwner final : public ByteOwner {
 public:
  std::span<const std::uint8_t> bytes() const override { return {}; }
};

// Never destroyed: detached threads (an index reader's reload on a file
// watcher) may still make empty byte views while the process runs its exit
// handlers.
const std::shared_ptr<const ByteOwner>& static_empty_owner() {
  static const auto* const owner = new std::shared_ptr<const ByteOwner>(std::make_shared<const StaticEmptyOwner>());
  return *owner;
}

}  // namespace

OwnedBytes::OwnedBytes() : data_(nullptr), size_(0), owner_(static_empty_owner()) {}

OwnedBytes OwnedBytes::empty() { return OwnedBytes(); }

OwnedBytes OwnedBytes::from_vec(std::vector<std::uint8_t> bytes) {
  return from_shared_owner(std::make_shared<const VecOwner>(std::move(bytes)));
}

OwnedBytes OwnedBytes::copy_from(std::span<const std::uint8_t> bytes) {
  return from_vec(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

OwnedBytes OwnedBytes::copy_from(std::string_view text) {
  return from_vec(std::vector<std::uint8_t>(text.begin(), text.end()));
}

OwnedBytes OwnedBytes::from_shared_owner(std::shared_ptr<const ByteOwner> owner) {
  SORBIX_ASSERT(owner != nullptr, "OwnedBytes::from_shared_owner: null owner");
  // Taken before the call below, because the order of argument evaluation is unspecified and owner
  // could already be moved from.
  const std::span<const std::uint8_t> bytes = owner->bytes();
  return OwnedBytes(bytes.data(), bytes.size(), std::move(owner));
}

OwnedBytes OwnedBytes::slice(std::size_t from, std::size_t to) const {
  // Checked first so that to - from cannot wrap. On ten bytes, slice(2, 5) gives three bytes
  // starting at offset 2.
  if (from > to) panic(fmt::format("slice index starts at {} but ends at {}", from, to));
  if (to > size_) panic(fmt::format("range end index {} out of range for slice of length {}", to, size_));
  return OwnedBytes(data_ + from, to - from, owner_);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(std::size_t mid) const {
  SORBIX_ASSERT(mid <= size_, "mid > len");
  return {OwnedBytes(data_, mid, owner_), OwnedBytes(data_ + mid, size_ - mid, owner_)};
}

// Moves only this view; others sharing the owner keep their range, and the skipped bytes stay
// allocated.
void OwnedBytes::advance(std::size_t n) {
  if (n > size_) panic(fmt::format("range start index {} out of range for slice of length {}", n, size_));
  data_ += n;
  size_ -= n;
}

std::string OwnedBytes::debug() const {
  std::string out = "OwnedBytes([";
  // Only the first ten bytes are printed, but len is the full size: twelve bytes show ten numbers
  // and len=12.
  const std::size_t shown = std::min<std::size_t>(size_, 10);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", data_[i]);
  }
  out += fmt::format("], len={})", size_);
  return out;
}

}  // namespace sorbix
