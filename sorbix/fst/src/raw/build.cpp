#include <algorithm>
#include <cstring>
#include <mutex>

#include "raw/registry.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"
#include "sorbix/fst/builder.h"
#include "sorbix/fst/fst.h"

namespace sorbix::fst {

namespace {

constexpr std::size_t kRegistryTableSize = 10000;
constexpr std::size_t kRegistryMruSize = 2;
// Buffered node bytes are handed to the writer once they exceed this.
constexpr std::size_t kFlushThreshold = 64 * 1024;
// In-memory builders (term-set queries) start with this much room, enough
// for the sets of typical queries without growing.
constexpr std::size_t kMemoryReserve = 10240;

// The registries of finished builders, cleared, for the next ones: a
// segment builds one FST per field and per text column, and a new registry
// is a megabyte of fresh memory (its faults and allocations cost a small
// segment more than its terms do). A few are kept, as builders may nest.
// They are the process's, not each thread's: the pool's workers live as long
// as the process, and a pair kept by every worker that ever built a segment
// stayed resident in a long-running server.
constexpr std::size_t kSpareRegistries = 2;
// A registry keeps the spill lists its cells made for large nodes through
// its clears; one that made more than this (a big merge's dictionary) is
// freed rather than kept, so a spare stays about the size of its table.
constexpr std::size_t kMostKeptSpills = 1024;

struct SpareRegistries {
  std::mutex mutex;
  std::vector<std::unique_ptr<detail::Registry>> kept;  // guarded by mutex
};

// Never destroyed: a builder on a thread that outlives main's return may
// still give its registry back.
SpareRegistries& spare_registries() {
  static SpareRegistries* const spares = new SpareRegistries;
  return *spares;
}

std::unique_ptr<detail::Registry> take_registry() {
  {
    SpareRegistries& spares = spare_registries();
    const std::lock_guard lock(spares.mutex);
    if (!spares.kept.empty()) {
      std::unique_ptr<detail::Registry> registry = std::move(spares.kept.back());
      spares.kept.pop_back();
      return registry;
    }
  }
  return std::make_unique<detail::Registry>(kRegistryTableSize, kRegistryMruSize);
}

void give_back_registry(std::unique_ptr<detail::Registry> registry) noexcept {
  if (!registry || registry->spill_count() > kMostKeptSpills) return;
  registry->clear();
  SpareRegistries& spares = spare_registries();
  const std::lock_guard lock(spares.mutex);
  if (spares.kept.size() >= kSpareRegistries) return;
  try {
    spares.kept.push_back(std::move(registry));
  } catch (...) {
    // Out of memory: the registry is simply freed.
  }
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The registry is taken by the first node that needs it (write_node): an FST
// with no key, which every segment's empty term dictionary is, writes its
// root alone and never pays for one.
FstBuilder::FstBuilder(io::Write* writer, std::uint64_t fst_type) : writer_(writer) {
  stack_.reserve(64);
  push_entry();  // the root: not final, no transitions
  buf_.reserve(writer_ ? kFlushThreshold + 4096 : kMemoryReserve);
  if (writer_ == nullptr) {
    put_le(buf_, kVersion, 8);
    put_le(buf_, fst_type, 8);
  }
}

FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;
FstBuilder::~FstBuilder() { give_back_registry(std::move(registry_)); }

FstIoResult<FstBuilder> FstBuilder::create(io::Write& writer, std::uint64_t fst_type) {
  FstBuilder b(&writer, fst_type);
  std::vector<std::uint8_t> header;
  put_le(header, kVersion, 8);
  put_le(header, fst_type, 8);
  SORBIX_TRY_WITH(FstIoError, writer.write_all(header));
  b.flushed_ = header.size();
  return b;
}

FstBuilder FstBuilder::memory(std::uint64_t fst_type) { return FstBuilder(nullptr, fst_type); }

FstBuilder::Entry& FstBuilder::push_entry() {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Entry& e = stack_[depth_++];
  e.node.reset();
  e.has_last = false;
  e.last_input = 0;
  e.last_output = 0;
  return e;
}

void FstBuilder::add_output_prefix(Entry& e, std::uint64_t prefix) noexcept {
  if (e.node.is_final) e.node.final_output += prefix;
  for (Transition& t : e.node.trans) t.output += prefix;
  if (e.has_last) e.last_output += prefix;
}

std::size_t FstBuilder::find_common_prefix_and_set_output(std::span<const std::uint8_t> key,
                                                          std::uint64_t& output) {
  std::size_t i = 0;
  while (i < key.size()) {
    Entry& e = stack_[i];
    if (!e.has_last || e.last_input != key[i]) break;
    const std::uint64_t common = std::min(e.last_output, output);
    const std::uint64_t add = e.last_output - common;
    e.last_output = common;
    if (add > 0) add_output_prefix(stack_[i + 1], add);
    output -= common;
    ++i;
  }
  return i;
}

void FstBuilder::add_suffix(std::span<const std::uint8_t> suffix, std::uint64_t output) {
  SORBIX_ASSERT(!suffix.empty(), "an FST suffix is never empty");
  Entry& top = stack_[depth_ - 1];
  SORBIX_ASSERT(!top.has_last, "assertion failed: self.stack[last].last.is_none()");
  top.has_last = true;
  top.last_input = suffix[0];
  top.last_output = output;
  for (std::size_t i = 1; i < suffix.size(); ++i) {
    Entry& e = push_entry();
    e.has_last = true;
    e.last_input = suffix[i];
    e.last_output = 0;
  }
  Entry& leaf = push_entry();
  leaf.node.is_final = true;
}

FstIoStatus FstBuilder::insert(std::span<const std::uint8_t> key, std::uint64_t output) {
  if (has_last_key_) {
    const int c = compare_keys(key, last_key_);
    if (c == 0) return std::unexpected(FstIoError(FstError::repeated_key(key)));
    if (c < 0) return std::unexpected(FstIoError(FstError::out_of_order_key(last_key_, key)));
  }
  last_key_.assign(key.begin(), key.end());
  has_last_key_ = true;
  if (key.empty()) {
    // Only possible as the first key: the order check refuses it later.
    len_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = output;
    return {};
  }
  const std::size_t prefix = find_common_prefix_and_set_output(key, output);
  SORBIX_ASSERT(prefix < key.size(), "assertion failed: out.is_zero()");
  ++len_;
  if (auto st = compile_from(prefix); !st) return st;
  add_suffix(key.subspan(prefix), output);
  return {};
}

FstIoStatus FstBuilder::compile_from(std::size_t depth) {
  std::uint64_t addr = kNoAddress;
  while (depth_ > depth + 1) {
    Entry& e = stack_[--depth_];
    if (addr == kNoAddress) {
      SORBIX_ASSERT(!e.has_last, "assertion failed: unfinished.last.is_none()");
    } else {
      e.node.trans.push_back(Transition{e.last_input, e.last_output, addr});
      e.has_last = false;
    }
    addr = write_node(e.node);
    SORBIX_ASSERT(addr != kNoAddress, "an FST node always gets an address");
  }
  Entry& top = stack_[depth_ - 1];
  if (top.has_last) {
    top.node.trans.push_back(Transition{top.last_input, top.last_output, addr});
    top.has_last = false;
  }
  return maybe_flush();
}

std::uint64_t FstBuilder::write_node(const detail::BuilderNode& node, bool registered) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
  detail::Registry::Lookup found;
  if (registered) {
    if (!registry_) registry_ = take_registry();
    found = registry_->find(node);
    if (found.found) return found.addr;
  }
  emit_node(node);
  last_addr_ = bytes_written() - 1;
  if (found.cell != nullptr) found.cell->addr = last_addr_;
  return last_addr_;
}

void FstBuilder::emit_node(const detail::BuilderNode& node) {
  const std::uint64_t start = bytes_written();
  const std::size_t n = node.trans.size();
  SORBIX_ASSERT(n <= 256, "assertion failed: node.trans.len() <= 256");
  auto delta_of = [start](const Transition& t) -> std::uint64_t {
    return t.addr == kEmptyAddress ? 0 : start - t.addr;
  };

  if (n == 1 && !node.is_final) {
    const Transition& t = node.trans[0];
    const std::uint8_t code = common_input_code(t.input);
    if (t.addr == last_addr_ && t.output == 0) {
      // Chained: the target is the node written just before this one.
      if (code == 0) buf_.push_back(t.input);
      buf_.push_back(static_cast<std::uint8_t>(0xC0 | code));
      return;
    }
    const unsigned osize = t.output == 0 ? 0 : detail::packed_size(t.output);
    const std::uint64_t delta = delta_of(t);
    const unsigned tsize = detail::packed_size(delta);
    if (osize > 0) put_le(buf_, t.output, osize);
    put_le(buf_, delta, tsize);
    buf_.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
    if (code == 0) buf_.push_back(t.input);
    buf_.push_back(static_cast<std::uint8_t>(0x80 | code));
    return;
  }

  unsigned tsize = 0;
  unsigned osize = 0;
  bool any_output = node.is_final && node.final_output != 0;
  if (node.is_final) osize = detail::packed_size(node.final_output);
  for (const Transition& t : node.trans) {
    tsize = std::max(tsize, detail::packed_size(delta_of(t)));
    osize = std::max(osize, detail::packed_size(t.output));
    any_output = any_output || t.output != 0;
  }
  if (!any_output) osize = 0;

  if (node.is_final && osize > 0) put_le(buf_, node.final_output, osize);
  if (osize > 0) {
    for (std::size_t i = n; i-- > 0;) put_le(buf_, node.trans[i].output, osize);
  }
  for (std::size_t i = n; i-- > 0;) put_le(buf_, delta_of(node.trans[i]), tsize);
  for (std::size_t i = n; i-- > 0;) buf_.push_back(node.trans[i].input);
  if (n > kIndexThreshold) {
    const std::size_t at = buf_.size();
    buf_.resize(at + 256, 0xFF);
    for (std::size_t i = 0; i < n; ++i) buf_[at + node.trans[i].input] = static_cast<std::uint8_t>(i);
  }
  buf_.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
  if (n == 0 || n >= 64) buf_.push_back(static_cast<std::uint8_t>(n == 256 ? 1 : n));
  const std::uint8_t count_bits = (n >= 1 && n <= 63) ? static_cast<std::uint8_t>(n) : 0;
  buf_.push_back(static_cast<std::uint8_t>((node.is_final ? 0x40 : 0) | count_bits));
}

FstIoStatus FstBuilder::maybe_flush() {
  if (writer_ == nullptr || buf_.size() < kFlushThreshold) return {};
  SORBIX_TRY_WITH(FstIoError, writer_->write_all(buf_));
  flushed_ += buf_.size();
  buf_.clear();
  return {};
}

FstIoStatus FstBuilder::write_trailer_and_flush() {
  SORBIX_ASSERT(!finished_, "FstBuilder finished twice");
  finished_ = true;
  if (auto st = compile_from(0); !st) return st;
  SORBIX_ASSERT(depth_ == 1, "assertion failed: self.stack.len() == 1");
  SORBIX_ASSERT(!stack_[0].has_last, "assertion failed: self.stack[0].last.is_none()");
  // A root met before any other node was registered cannot be found in the
  // registry, and no node follows it: it is written as a fresh registry
  // would have it written, without one.
  const std::uint64_t root = write_node(stack_[0].node, registry_ != nullptr);
  put_le(buf_, len_, 8);
  put_le(buf_, root, 8);
  return {};
}

FstIoStatus FstBuilder::finish() {
  SORBIX_ASSERT(writer_ != nullptr, "FstBuilder::finish needs a writer; use finish_into_vec");
  if (auto st = write_trailer_and_flush(); !st) return st;
  SORBIX_TRY_WITH(FstIoError, writer_->write_all(buf_));
  flushed_ += buf_.size();
  buf_.clear();
  SORBIX_TRY_WITH(FstIoError, writer_->flush());
  return {};
}

std::vector<std::uint8_t> FstBuilder::finish_into_vec() {
  SORBIX_ASSERT(writer_ == nullptr, "FstBuilder::finish_into_vec is for in-memory builders");
  auto st = write_trailer_and_flush();
  SORBIX_ASSERT(st.has_value(), "an in-memory FST cannot fail to finish");
  return std::move(buf_);
}

}  // namespace sorbix::fst
