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
