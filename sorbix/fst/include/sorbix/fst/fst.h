#pragma once
// An opened FST: an immutable map from byte-string keys to u64 outputs read in
// place from its bytes.
//
// Layout: u64 version (1 or 2), u64 type, the nodes (each after the nodes it
// points to, the root last), u64 key count, u64 root address; little-endian.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sorbix/common/owned_bytes.h"
#include "sorbix/fst/error.h"
#include "sorbix/fst/node.h"

namespace sorbix::fst {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytewise order, a proper prefix first.
inline int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

class Fst {
 public:
  // Opens an FST over its bytes. Checks the length, the version and that the
  // root address lies inside the node area (or is 0 for the one-key FST that
  // has no node bytes) and holds a well-formed node.
  static FstResult<Fst> from_bytes(std::vector<std::uint8_t> bytes);
  static FstResult<Fst> open(OwnedBytes bytes);

  // Exact lookup: the key's output, nullopt when it is absent, or Corrupted
  // when the walk meets damaged bytes.
  FstResult<std::optional<std::uint64_t>> get(std::span<const std::uint8_t> key) const noexcept;
  FstResult<std::optional<std::uint64_t>> get(std::string_view key) const noexcept {
    return get(::sorbix::fst::as_bytes(key));
  }

  std::uint64_t len() const noexcept { return len_; }  // key count from the trailer
  std::uint64_t root_addr() const noexcept { return root_; }
  std::uint64_t version() const noexcept { return version_; }
  std::uint64_t fst_type() const noexcept { return type_; }
  std::span<const std::uint8_t> as_bytes() const noexcept { return bytes_.bytes(); }
  std::size_t size_bytes() const noexcept { return bytes_.size(); }

  // Decodes the node at `addr`; false when its bytes are damaged.
  [[nodiscard]] bool decode(std::uint64_t addr, Node& out) const noexcept {
    return Node::decode(bytes_.bytes(), version_, addr, out);
  }
  FstResult<Node> node(std::uint64_t addr) const noexcept;
  // Decoded once at open.
  const Node& root() const noexcept { return root_node_; }

 private:
  Fst(OwnedBytes bytes, std::uint64_t version, std::uint64_t type, std::uint64_t len,
      std::uint64_t root, const Node& root_node)
      : bytes_(std::move(bytes)), version_(version), type_(type), len_(len), root_(root),
        root_node_(root_node) {}

  OwnedBytes bytes_;
  std::uint64_t version_;
  std::uint64_t type_;
  std::uint64_t len_;
  std::uint64_t root_;
  // Points into bytes_, whose owner keeps the data at a fixed address for
  // every copy of this Fst.
  Node root_node_;
};

}  // namespace sorbix::fst
