#pragma once
// One-pass FST writer. Keys come in strictly increasing byte order, each with
// a u64 output; identical suffix subtrees met close together are written once
// (a bounded registry of recently written nodes finds them).
//
// Nodes are gathered in an internal buffer and handed to the writer in large
// pieces, so a writer error may surface at a later insert or at finish.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sorbix/common/write.h"
#include "sorbix/fst/error.h"
#include "sorbix/fst/fst.h"
#include "sorbix/fst/node.h"

namespace sorbix::fst {

namespace detail {
class Registry;
struct BuilderNode {
  bool is_final = false;
  std::uint64_t final_output = 0;
  std::vector<Transition> trans;  // increasing input, at most 256

  void reset() noexcept {
    is_final = false;
    final_output = 0;
    trans.clear();
  }
  friend bool operator==(const BuilderNode&, const BuilderNode&) = default;
};
}  // namespace detail

class FstBuilder {
 public:
  // Writes the 16-byte header to `writer` at once (its error is returned).
  // The writer must outlive the builder.
  static FstIoResult<FstBuilder> create(io::Write& writer, std::uint64_t fst_type = 0);
  // Builds into memory; take the bytes with finish_into_vec().
  static FstBuilder memory(std::uint64_t fst_type = 0);

  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;
  ~FstBuilder();

  // RepeatedKey or OutOfOrderKey when the key does not follow the previous
  // one (nothing changes then), or the writer's error.
  FstIoStatus insert(std::span<const std::uint8_t> key, std::uint64_t output);
  FstIoStatus insert(std::string_view key, std::uint64_t output) {
    return insert(::sorbix::fst::as_bytes(key), output);
  }

  // Writes the remaining nodes and the trailer and flushes the writer.
  FstIoStatus finish();
  // For memory(): the whole FST.
  std::vector<std::uint8_t> finish_into_vec();

  std::uint64_t len() const noexcept { return len_; }
  std::uint64_t bytes_written() const noexcept { return flushed_ + buf_.size(); }

 private:
  struct Entry {
    detail::BuilderNode node;
    bool has_last = false;
    std::uint8_t last_input = 0;
    std::uint64_t last_output = 0;
  };

  FstBuilder(io::Write* writer, std::uint64_t fst_type);

  Entry& push_entry();
  void add_output_prefix(Entry& e, std::uint64_t prefix) noexcept;
  std::size_t find_common_prefix_and_set_output(std::span<const std::uint8_t> key,
                                                std::uint64_t& output);
  void add_suffix(std::span<const std::uint8_t> suffix, std::uint64_t output);
  FstIoStatus compile_from(std::size_t depth);
  // Without `registered` the node is written without a lookup or an entry
  // in the registry.
  std::uint64_t write_node(const detail::BuilderNode& node, bool registered = true);
  void emit_node(const detail::BuilderNode& node);
  FstIoStatus maybe_flush();
  FstIoStatus write_trailer_and_flush();

  io::Write* writer_ = nullptr;
  std::vector<std::uint8_t> buf_;
  std::uint64_t flushed_ = 0;  // bytes already handed to the writer
  std::vector<Entry> stack_;   // the path of the last key; entries past depth_ are spare
  std::size_t depth_ = 0;      // entries in use
  std::unique_ptr<detail::Registry> registry_;
  std::vector<std::uint8_t> last_key_;
  bool has_last_key_ = false;
  std::uint64_t last_addr_ = kNoAddress;
  std::uint64_t len_ = 0;
  bool finished_ = false;
};

}  // namespace sorbix::fst
