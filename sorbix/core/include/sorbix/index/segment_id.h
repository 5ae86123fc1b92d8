#pragma once
// The identity of a segment: a random UUID. Its 32-digit lower-case form
// names the segment's files, the hyphenated form stands in meta.json, and the
// first 8 digits appear in logs as "Seg(xxxxxxxx)".

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sorbix/common/uuid.h"

namespace sorbix::index {

class SegmentId {
 public:
  SegmentId() noexcept = default;
  explicit SegmentId(Uuid uuid) noexcept : uuid_(uuid) {}

  static SegmentId generate_random() { return SegmentId(Uuid::new_v4()); }
  // A random id whose first 8 bytes are `order_key` (big-endian), so that
  // ids compare first by the key: a writer that keeps document order keys a
  // segment by the opstamp of its first document.
  static SegmentId ordered(std::uint64_t order_key) {
    Uuid uuid = Uuid::new_v4();
    for (std::size_t i = 0; i < 8; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(order_key >> (56 - 8 * i));
    return SegmentId(uuid);
  }
  // The key of ordered(): the first 8 bytes, big-endian.
  std::uint64_t order_key() const noexcept {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) key = (key << 8) | uuid_.bytes[i];
    return key;
  }

  const Uuid& uuid() const noexcept { return uuid_; }
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return uuid_.bytes; }

  // 32 lower-case hexadecimal digits.
  std::string uuid_string() const { return uuid_.simple(); }
  // The first 8 digits of uuid_string().
  std::string short_uuid_string() const { return uuid_.simple().substr(0, 8); }
  std::string hyphenated() const { return uuid_.hyphenated(); }
  // "Seg(xxxxxxxx)".
  std::string debug() const;

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;
  friend bool operator==(const SegmentId&, const SegmentId&) = default;

 private:
  Uuid uuid_;
};

}  // namespace sorbix::index

template <>
struct std::hash<sorbix::index::SegmentId> {
  std::size_t operator()(const sorbix::index::SegmentId& id) const noexcept;
};

namespace sorbix {
using index::SegmentId;
}  // namespace sorbix
