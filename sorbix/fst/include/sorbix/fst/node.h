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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sorbix/common/binary.h"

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

// Unsigned little-endian integer of n bytes (0 <= n <= 8) inside the node
// area. That area ends 16 bytes before the end of the data (the trailer), so
// an 8-byte load from any position in it stays inside the data: one fixed
// load and a mask instead of a variable-length copy.
inline std::uint64_t read_packed_node(const std::uint8_t* p, unsigned n) noexcept {
  const std::uint64_t v = load_u64_le(p);
  return n >= 8 ? v : v & ((std::uint64_t{1} << (8 * n)) - 1);
}

// Smallest n with v < 256^n; 1 for 0.
constexpr unsigned packed_size(std::uint64_t v) noexcept {
  return v == 0 ? 1u : static_cast<unsigned>((std::bit_width(v) + 7) / 8);
}

// Offset from the lowest input of the first input equal to b, or n. Inputs
// lie below the pack and state bytes, and the 16-byte trailer follows the
// node area, so a 16-byte load starting at any input stays inside the data.
inline std::uint32_t scan_inputs(const std::uint8_t* inputs, std::uint32_t n, std::uint8_t b) noexcept {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(static_cast<char>(b));
  for (std::uint32_t at = 0; at < n; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs + at));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle)));
    const std::uint32_t left = n - at;
    if (left < 16) mask &= (1u << left) - 1;
    if (mask != 0) return at + static_cast<std::uint32_t>(std::countr_zero(mask));
  }
  return n;
#else
  for (std::uint32_t j = 0; j < n; ++j) {
    if (inputs[j] == b) return j;
  }
  return n;
#endif
}

// A stored delta as a target: 0 is the empty final node; a delta past the
// node's start would point upwards and is never valid.
constexpr std::uint64_t target_of_delta(std::uint64_t start, std::uint64_t delta) noexcept {
  if (delta == 0) return kEmptyAddress;
  return delta <= start ? start - delta : kInvalidAddress;
}

constexpr bool in_node_area(std::uint64_t len, std::uint64_t addr) noexcept {
  return addr >= kHeaderSize && len >= kHeaderSize + kTrailerSize && addr < len - kTrailerSize;
}

// The parsed form of the node kinds, shared by Node::decode and
// Node::follow. Each parser checks every position it computes; `addr` is in
// the node area and `state` is its byte.
struct OneTransition {
  std::uint64_t start;
  std::uint64_t output;
  std::uint64_t target;
  std::uint8_t input;
  std::uint8_t tsize;
  std::uint8_t osize;
};

inline bool parse_chained(const std::uint8_t* d, std::uint64_t addr, std::uint8_t state,
                          OneTransition& t) noexcept {
  const unsigned code = state & 0x3F;
  std::uint64_t start = addr;
  if (code == 0) {
    start = addr - 1;
    if (start < kHeaderSize) return false;
    t.input = d[start];
  } else {
    t.input = kCommonInputTables.byte_of[code];
  }
  t.start = start;
  t.output = 0;
  t.target = start - 1;  // the node written just before
  t.tsize = t.osize = 0;
  return true;
}

inline bool parse_single(const std::uint8_t* d, std::uint64_t addr, std::uint8_t state,
                         OneTransition& t) noexcept {
  const unsigned code = state & 0x3F;
  const std::uint64_t above_pack = code == 0 ? 2 : 1;
  if (addr < kHeaderSize + above_pack) return false;
  const std::uint64_t p = addr - above_pack;
  const std::uint8_t pack = d[p];
  const unsigned tsize = pack >> 4;
  const unsigned osize = pack & 0x0F;
  if (tsize == 0 || tsize > 8 || osize > 8) return false;
  if (p < kHeaderSize + tsize + osize) return false;
  const std::uint64_t start = p - tsize - osize;
  t.input = code == 0 ? d[addr - 1] : kCommonInputTables.byte_of[code];
  t.start = start;
  t.output = osize == 0 ? 0 : read_packed_node(d + start, osize);
  t.target = target_of_delta(start, read_packed_node(d + p - tsize, tsize));
  t.tsize = static_cast<std::uint8_t>(tsize);
  t.osize = static_cast<std::uint8_t>(osize);
  return true;
}

struct GeneralLayout {
  std::uint64_t start;
  const std::uint8_t* inputs;  // the last transition lowest; deltas and outputs below
  const std::uint8_t* index;   // nullptr without an index
  std::uint32_t ntrans;
  std::uint8_t tsize;
  std::uint8_t osize;
  bool final;
};

inline bool parse_general(const std::uint8_t* d, std::uint64_t version, std::uint64_t addr,
                          std::uint8_t state, GeneralLayout& g) noexcept {
  const unsigned code = state & 0x3F;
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
  const std::uint64_t below =
      index_bytes + std::uint64_t{ntrans} * (1 + tsize + osize) + (final ? osize : 0);
  if (p < kHeaderSize + below) return false;
  g.start = p - below;
  g.inputs = d + p - index_bytes - ntrans;
  g.index = indexed ? d + p - 256 : nullptr;
  g.ntrans = ntrans;
  g.tsize = static_cast<std::uint8_t>(tsize);
  g.osize = static_cast<std::uint8_t>(osize);
  g.final = final;
  return true;
}

// Position (from the lowest input) of the transition on b in a general node,
// or ntrans. An index entry naming a transition on another byte is damage;
// treating it as absent keeps lookups consistent with streams, which check
// the index.
inline std::uint32_t general_find(const GeneralLayout& g, std::uint8_t b) noexcept {
  if (g.index != nullptr) {
    const std::uint32_t pos = g.index[b];
    if (pos < g.ntrans && g.inputs[g.ntrans - 1 - pos] == b) return g.ntrans - 1 - pos;
    return g.ntrans;
  }
  return scan_inputs(g.inputs, g.ntrans, b);
}

}  // namespace detail

// Outcome of following one byte from a node.
enum class Follow : std::uint8_t { Found, Absent, Corrupt };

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

  // The transition on `b` of the node at `addr`, without building a Node:
  // adds its output to `output` and sets `target`. Corrupt when the node's
  // bytes break the format. The lookup's inner step.
  [[nodiscard]] static Follow follow(std::span<const std::uint8_t> data, std::uint64_t version,
                                     std::uint64_t addr, std::uint8_t b, std::uint64_t& output,
                                     std::uint64_t& target) noexcept;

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
    return detail::read_packed_node(outputs_ + std::size_t{ntrans_ - 1 - i} * osize_, osize_);
  }
  std::uint64_t target(std::uint32_t i) const noexcept {
    if (kind_ != NodeKind::General) return one_target_;
    const std::uint64_t delta =
        detail::read_packed_node(deltas_ + std::size_t{ntrans_ - 1 - i} * tsize_, tsize_);
    return detail::target_of_delta(start_, delta);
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
    const detail::GeneralLayout g{start_, inputs_, index_, ntrans_, tsize_, osize_, final_};
    const std::uint32_t j = detail::general_find(g, b);
    if (j == ntrans_) return std::nullopt;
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
  n.index_ = nullptr;
  if (addr == kEmptyAddress) {
    n.start_ = 0;
    n.final_output_ = 0;
    n.ntrans_ = 0;
    n.kind_ = NodeKind::EmptyFinal;
    n.final_ = true;
    n.tsize_ = n.osize_ = 0;
    return true;
  }
  if (!detail::in_node_area(data.size(), addr)) return false;
  const std::uint8_t* d = data.data();
  const std::uint8_t state = d[addr];
  if (state >= 0x80) {
    detail::OneTransition t;
    const bool chained = state >= 0xC0;
    if (!(chained ? detail::parse_chained(d, addr, state, t) : detail::parse_single(d, addr, state, t))) {
      return false;
    }
    n.kind_ = chained ? NodeKind::Chained : NodeKind::Single;
    n.start_ = t.start;
    n.final_ = false;
    n.final_output_ = 0;
    n.ntrans_ = 1;
    n.one_input_ = t.input;
    n.one_output_ = t.output;
    n.one_target_ = t.target;
    n.tsize_ = t.tsize;
    n.osize_ = t.osize;
    return true;
  }
  detail::GeneralLayout g;
  if (!detail::parse_general(d, version, addr, state, g)) return false;
  n.kind_ = NodeKind::General;
  n.start_ = g.start;
  n.final_ = g.final;
  n.ntrans_ = g.ntrans;
  n.tsize_ = g.tsize;
  n.osize_ = g.osize;
  n.inputs_ = g.inputs;
  n.deltas_ = g.inputs - std::size_t{g.ntrans} * g.tsize;
  n.outputs_ = n.deltas_ - std::size_t{g.ntrans} * g.osize;
  n.index_ = g.index;
  n.final_output_ = (g.final && g.osize > 0) ? detail::read_packed_node(d + g.start, g.osize) : 0;
  return true;
}

inline Follow Node::follow(std::span<const std::uint8_t> data, std::uint64_t version,
                           std::uint64_t addr, std::uint8_t b, std::uint64_t& output,
                           std::uint64_t& target) noexcept {
  if (addr == kEmptyAddress) return Follow::Absent;
  if (!detail::in_node_area(data.size(), addr)) return Follow::Corrupt;
  const std::uint8_t* d = data.data();
  const std::uint8_t state = d[addr];
  if (state >= 0x80) {
    detail::OneTransition t;
    const bool ok = state >= 0xC0 ? detail::parse_chained(d, addr, state, t)
                                  : detail::parse_single(d, addr, state, t);
    if (!ok) return Follow::Corrupt;
    if (t.input != b) return Follow::Absent;
    output += t.output;
    target = t.target;
    return Follow::Found;
  }
  detail::GeneralLayout g;
  if (!detail::parse_general(d, version, addr, state, g)) return Follow::Corrupt;
  const std::uint32_t j = detail::general_find(g, b);
  if (j == g.ntrans) return Follow::Absent;
  const std::uint8_t* deltas = g.inputs - std::size_t{g.ntrans} * g.tsize;
  target = detail::target_of_delta(g.start, detail::read_packed_node(deltas + std::size_t{j} * g.tsize, g.tsize));
  if (g.osize > 0) {
    const std::uint8_t* outputs = deltas - std::size_t{g.ntrans} * g.osize;
    output += detail::read_packed_node(outputs + std::size_t{j} * g.osize, g.osize);
  }
  return Follow::Found;
}

}  // namespace sorbix::fst
