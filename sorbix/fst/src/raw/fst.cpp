#include "sorbix/fst/fst.h"

namespace sorbix::fst {

FstResult<Fst> Fst::from_bytes(std::vector<std::uint8_t> bytes) {
  return open(OwnedBytes::from_vec(std::move(bytes)));
}

FstResult<Fst> Fst::open(OwnedBytes bytes) {
  const std::size_t n = bytes.size();
  if (n < kHeaderSize + kTrailerSize) return std::unexpected(FstError::not_an_fst());
  const std::uint8_t* d = bytes.data();
  const std::uint64_t version = detail::read_packed(d, 8);
  if (version != 1 && version != 2) {
    return std::unexpected(FstError::api_version(kVersion, version));
  }
  const std::uint64_t root = detail::read_packed(d + n - 8, 8);
  if (root == kEmptyAddress) {
    // Only the FST holding just the empty key has no node bytes at all.
    if (n != kHeaderSize + kTrailerSize) return std::unexpected(FstError::not_an_fst());
  } else if (root < kHeaderSize || root >= n - kTrailerSize) {
    // A root outside the node area would send every lookup into the header or
    // the trailer; refuse it here rather than at the first walk.
    return std::unexpected(FstError::not_an_fst());
  }
  const std::uint64_t type = detail::read_packed(d + 8, 8);
  const std::uint64_t len = detail::read_packed(d + n - 16, 8);
  return Fst(std::move(bytes), version, type, len, root);
}

FstResult<Node> Fst::node(std::uint64_t addr) const noexcept {
  Node n;
  if (!decode(addr, n)) return std::unexpected(FstError::corrupted(addr));
  return n;
}

FstResult<std::optional<std::uint64_t>> Fst::get(std::span<const std::uint8_t> key) const noexcept {
  const auto data = bytes_.bytes();
  Node node;
  if (!Node::decode(data, version_, root_, node)) {
    return std::unexpected(FstError::corrupted(root_));
  }
  std::uint64_t out = 0;
  for (const std::uint8_t b : key) {
    const auto pos = node.find_input(b);
    if (!pos) return std::optional<std::uint64_t>{};
    out += node.output(*pos);
    const std::uint64_t target = node.target(*pos);
    if (!Node::decode(data, version_, target, node)) {
      return std::unexpected(FstError::corrupted(target));
    }
  }
  if (!node.is_final()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{out + node.final_output()};
}

FstResult<bool> Fst::contains_key(std::span<const std::uint8_t> key) const noexcept {
  auto r = get(key);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value();
}

}  // namespace sorbix::fst
