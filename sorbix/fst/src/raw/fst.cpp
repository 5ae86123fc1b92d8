/*
 * Opens encoded FST bytes and looks up exact keys in them. open() checks the size, version, root
 * address and root node before an Fst exists, but no node below the root, so node() and get() can
 * still report corruption later.
 */
#include "sorbix/fst/fst.h"

#include <utility>

namespace sorbix::fst {

FstResult<Fst> Fst::from_bytes(std::vector<std::uint8_t> bytes) {
  return open(OwnedBytes::from_vec(std::move(bytes)));
}

FstResult<Fst> Fst::open(OwnedBytes bytes) {
  const std::size_t n = bytes.size();
  // Must come first: the loads below read at fixed offsets from both ends of the buffer.
  if (n < kHeaderSize + kTrailerSize) return std::unexpected(FstError::not_an_fst());
  const std::uint8_t* d = bytes.data();
  const std::uint64_t version = load_u64_le(d);
  if (version != 1 && version != 2) {
    return std::unexpected(FstError::api_version(kVersion, version));
  }
  const std::uint64_t root = load_u64_le(d + n - 8);
  if (root == kEmptyAddress) {
    // Only the FST holding just the empty key has no node bytes at all.
    if (n != kHeaderSize + kTrailerSize) return std::unexpected(FstError::not_an_fst());
  } else if (root < kHeaderSize || root >= n - kTrailerSize) {
    // A root outside the node area would send every lookup into the header or
    // the trailer; refuse it here rather than at the first walk.
    return std::unexpected(FstError::not_an_fst());
  }
  const std::uint64_t type = load_u64_le(d + 8);
  const std::uint64_t len = load_u64_le(d + n - 16);
  Node root_node;
  if (!Node::decode(bytes.bytes(), version, root, root_node)) {
    return std::unexpected(FstError::not_an_fst());
  }
  return Fst(std::move(bytes), version, type, len, root, root_node);
}

FstResult<Node> Fst::node(std::uint64_t addr) const noexcept {
  Node n;
  if (!decode(addr, n)) return std::unexpected(FstError::corrupted(addr));
  return n;
}

// Follows one transition per key byte, with `out` passed along by reference as the running output.
// In the set {ab, cb} of the corruption test, "ab" visits addresses 24, 18 and 0. An empty key
// skips the loop and depends on the root alone.
FstResult<std::optional<std::uint64_t>> Fst::get(std::span<const std::uint8_t> key) const noexcept {
  const auto data = bytes_.bytes();
  std::uint64_t out = 0;
  std::uint64_t addr = root_;
  for (const std::uint8_t b : key) {
    std::uint64_t target = 0;
    switch (Node::follow(data, version_, addr, b, out, target)) {
      case Follow::Found:
        addr = target;
        break;
      case Follow::Absent:
        return std::optional<std::uint64_t>{};
      case Follow::Corrupt:
        // addr still names the node that could not be followed, since it moves on only after
        // Found.
        return std::unexpected(FstError::corrupted(addr));
    }
  }
  Node node;
  if (!decode(addr, node)) return std::unexpected(FstError::corrupted(addr));
  // The key ran out at a node that ends no key, as a mere prefix of a stored key does: absent, not
  // an error.
  if (!node.is_final()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{out + node.final_output()};
}

}  // namespace sorbix::fst
