#pragma once
// Decoding of one FST node in place.
//
// An address is the offset of a node's state byte, its highest byte; node
// bytes are read downwards from it. Address 0 is the empty final node, which
// has no bytes. Decoding checks every position it computes against the node
// area (after the 16-byte header, before the 16-byte trailer), so a damaged
// FST is reported instead of read past. Transition targets always lie below
// the start of the node holding them, so every walk over any bytes ends.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace sorbix::fst {

inline constexpr std::uint64_t kEmptyAddress = 0;  // the empty final node
inline constexpr std::uint64_t kNoAddress = 1;     // builder only, never stored
inline constexpr std::uint64_t kVersion = 2;
inline constexpr std::uint64_t kHeaderSize = 16;
inline constexpr std::uint64_t kTrailerSize = 16;
// A transition target that cannot exist; decoding it fails.
inline constexpr std::uint64_t kInvalidAddress = UINT64_MAX;
// General nodes with more transitions than this carry a 256-byte index.
inline constexpr std::uint32_t kIndexThreshold = 32;

namespace detail {

// Bytes whose 6-bit code lets single-transition nodes omit the input byte.
// Part of the stored format: never change it.
inline constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";

struct CommonInputTables {
  std::array<std::uint8_t, 256> code_of{};
  std::array<std::uint8_t, 64> byte_of{};
};

constexpr CommonInputTables make_common_input_tables() {
  CommonInputTables t{};
  for (std::size_t i = 0; i < kCommonInputs.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(kCommonInputs[i]);
    t.code_of[b] = static_cast<std::uint8_t>(i + 1);
    t.byte_of[i + 1] = b;
  }
  return t;
}

inline constexpr CommonInputTables kCommonInputTables = make_common_input_tables();
static_assert(kCommonInputs.size() == 63);

// Unsigned little-endian integer of n bytes, 0 <= n <= 8.
inline std::uint64_t read_packed(const std::uint8_t* p, unsigned n) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v) >> (8 * (8 - n));
  return v;
}

// Smallest n with v < 256^n; 1 for 0.
constexpr unsigned packed_size(std::uint64_t v) noexcept {
  return v == 0 ? 1u : static_cast<unsigned>((std::bit_width(v) + 7) / 8);
}

}  // namespace detail

// 0 when the byte has no common code.
constexpr std::uint8_t common_input_code(std::uint8_t byte) noexcept {
  return detail::kCommonInputTables.code_of[byte];
}

struct Transition {
  std::uint8_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t addr = 0;
  friend constexpr bool operator==(const Transition&, const Transition&) = default;
};

enum class NodeKind : std::uint8_t { EmptyFinal, Chained, Single, General };

class Node {
 public:
  // Decodes the node at `addr` of the FST `data` (header and trailer
  // included). False when the bytes there break the format.
  [[nodiscard]] static bool decode(std::span<const std::uint8_t> data, std::uint64_t version,
                                   std::uint64_t addr, Node& out) noexcept;

  std::uint64_t addr() const noexcept { return addr_; }
  std::uint64_t start() const noexcept { return start_; }
  NodeKind kind() const noexcept { return kind_; }
  bool is_final() const noexcept { return final_; }
  std::uint64_t final_output() const noexcept { return final_output_; }
  std::uint32_t num_trans() const noexcept { return ntrans_; }
  bool is_empty() const noexcept { return ntrans_ == 0; }
  std::uint8_t tsize() const noexcept { return tsize_; }
  std::uint8_t osize() const noexcept { return osize_; }
  bool has_index() const noexcept { return index_ != nullptr; }

  // Transitions are numbered 0 .. num_trans()-1 by increasing input.
  std::uint8_t input(std::uint32_t i) const noexcept {
    return kind_ == NodeKind::General ? inputs_[ntrans_ - 1 - i] : one_input_;
  }
  std::uint64_t output(std::uint32_t i) const noexcept {
    if (kind_ != NodeKind::General) return one_output_;
    if (osize_ == 0) return 0;
    return detail::read_packed(outputs_ + std::size_t{ntrans_ - 1 - i} * osize_, osize_);
  }
  std::uint64_t target(std::uint32_t i) const noexcept {
    if (kind_ != NodeKind::General) return one_target_;
    const std::uint64_t delta =
        detail::read_packed(deltas_ + std::size_t{ntrans_ - 1 - i} * tsize_, tsize_);
    return target_of_delta(delta);
  }
  Transition transition(std::uint32_t i) const noexcept { return {input(i), output(i), target(i)}; }

  // Position of the transition on `b`, if any.
  std::optional<std::uint32_t> find_input(std::uint8_t b) const noexcept {
    switch (kind_) {
      case NodeKind::EmptyFinal:
        return std::nullopt;
      case NodeKind::Chained:
      case NodeKind::Single:
        if (b == one_input_) return 0u;
        return std::nullopt;
      case NodeKind::General:
        break;
    }
    if (index_ != nullptr) {
      const std::uint32_t pos = index_[b];
      // An entry naming a transition on another byte is damage; treating it as
      // absent keeps lookups consistent with streams, which check the index.
      if (pos < ntrans_ && inputs_[ntrans_ - 1 - pos] == b) return pos;
      return std::nullopt;
    }
    const void* hit = std::memchr(inputs_, b, ntrans_);
    if (hit == nullptr) return std::nullopt;
    const auto j = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - inputs_);
    return ntrans_ - 1 - j;
  }

  // Whether the node's index, if any, leads to transition i for its input.
  bool index_agrees(std::uint32_t i) const noexcept {
    return index_ == nullptr || index_[inputs_[ntrans_ - 1 - i]] == i;
  }

  // Position of the first transition whose input is greater than `b`, or
  // num_trans() when there is none.
  std::uint32_t first_greater(std::uint8_t b) const noexcept {
    std::uint32_t i = 0;
    while (i < ntrans_ && input(i) <= b) ++i;
    return i;
  }

 private:
  std::uint64_t target_of_delta(std::uint64_t delta) const noexcept {
    if (delta == 0) return kEmptyAddress;
    return delta <= start_ ? start_ - delta : kInvalidAddress;
  }

  std::uint64_t addr_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t final_output_ = 0;
  // General nodes: the arrays, each with the last transition lowest.
  const std::uint8_t* inputs_ = nullptr;
  const std::uint8_t* deltas_ = nullptr;
  const std::uint8_t* outputs_ = nullptr;
  const std::uint8_t* index_ = nullptr;
  // Chained and single nodes: their one transition.
  std::uint64_t one_output_ = 0;
  std::uint64_t one_target_ = 0;
  std::uint32_t ntrans_ = 0;
  NodeKind kind_ = NodeKind::EmptyFinal;
  std::uint8_t one_input_ = 0;
  std::uint8_t tsize_ = 0;
  std::uint8_t osize_ = 0;
  bool final_ = false;
};

inline bool Node::decode(std::span<const std::uint8_t> data, std::uint64_t version,
                         std::uint64_t addr, Node& n) noexcept {
  n.addr_ = addr;
  if (addr == kEmptyAddress) {
    n.start_ = 0;
    n.final_output_ = 0;
    n.ntrans_ = 0;
    n.kind_ = NodeKind::EmptyFinal;
    n.final_ = true;
    n.tsize_ = n.osize_ = 0;
    n.index_ = nullptr;
    return true;
  }
  const std::uint64_t len = data.size();
  // The state byte must lie in the node area [header, len - trailer).
  if (addr < kHeaderSize || len < kHeaderSize + kTrailerSize || addr >= len - kTrailerSize) {
    return false;
  }
  const std::uint8_t* d = data.data();
  const std::uint8_t state = d[addr];
  const unsigned code = state & 0x3F;
  const auto& tables = detail::kCommonInputTables;

  switch (state >> 6) {
    case 3: {  // chained: one transition to the node just below, output 0
      std::uint64_t start = addr;
      std::uint8_t input;
      if (code == 0) {
        start = addr - 1;
        if (start < kHeaderSize) return false;
        input = d[start];
      } else {
        input = tables.byte_of[code];
      }
      n.kind_ = NodeKind::Chained;
      n.start_ = start;
      n.final_ = false;
      n.final_output_ = 0;
      n.ntrans_ = 1;
      n.one_input_ = input;
      n.one_output_ = 0;
      n.one_target_ = start - 1;
      n.tsize_ = n.osize_ = 0;
      n.index_ = nullptr;
      return true;
    }
    case 2: {  // single: one transition with its own delta and output
      const std::uint64_t above_pack = code == 0 ? 2 : 1;
      if (addr < kHeaderSize + above_pack) return false;
      const std::uint64_t p = addr - above_pack;
      const std::uint8_t pack = d[p];
      const unsigned tsize = pack >> 4;
      const unsigned osize = pack & 0x0F;
      if (tsize == 0 || tsize > 8 || osize > 8) return false;
      if (p < kHeaderSize + tsize + osize) return false;
      const std::uint64_t start = p - tsize - osize;
      n.kind_ = NodeKind::Single;
      n.start_ = start;
      n.final_ = false;
      n.final_output_ = 0;
      n.ntrans_ = 1;
      n.one_input_ = code == 0 ? d[addr - 1] : tables.byte_of[code];
      n.one_output_ = osize == 0 ? 0 : detail::read_packed(d + start, osize);
      n.one_target_ = n.target_of_delta(detail::read_packed(d + p - tsize, tsize));
      n.tsize_ = static_cast<std::uint8_t>(tsize);
      n.osize_ = static_cast<std::uint8_t>(osize);
      n.index_ = nullptr;
      return true;
    }
    default:
      break;
  }

  // General node.
  std::uint32_t ntrans = code;
  std::uint64_t p = addr - 1;  // the pack byte, unless a count byte comes first
  if (code == 0) {
    if (addr < kHeaderSize + 2) return false;
    const std::uint8_t count = d[addr - 1];
    ntrans = count == 1 ? 256u : count;
    p = addr - 2;
  } else if (addr < kHeaderSize + 1) {
    return false;
  }
  const std::uint8_t pack = d[p];
  const unsigned tsize = pack >> 4;
  const unsigned osize = pack & 0x0F;
  if (tsize > 8 || osize > 8 || (ntrans > 0 && tsize == 0)) return false;
  const bool final = (state & 0x40) != 0;
  const bool indexed = version >= 2 && ntrans > kIndexThreshold;
  const std::uint64_t index_bytes = indexed ? 256 : 0;
  const std::uint64_t below = index_bytes + std::uint64_t{ntrans} * (1 + tsize + osize) +
                              (final ? osize : 0);
  if (p < kHeaderSize + below) return false;
  const std::uint64_t start = p - below;
  const std::uint8_t* inputs = d + p - index_bytes - ntrans;
  n.kind_ = NodeKind::General;
  n.start_ = start;
  n.final_ = final;
  n.ntrans_ = ntrans;
  n.tsize_ = static_cast<std::uint8_t>(tsize);
  n.osize_ = static_cast<std::uint8_t>(osize);
  n.inputs_ = inputs;
  n.deltas_ = inputs - std::size_t{ntrans} * tsize;
  n.outputs_ = n.deltas_ - std::size_t{ntrans} * osize;
  n.index_ = indexed ? d + p - 256 : nullptr;
  n.final_output_ = (final && osize > 0) ? detail::read_packed(d + start, osize) : 0;
  return true;
}

}  // namespace sorbix::fst
