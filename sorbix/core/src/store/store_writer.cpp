#include "store/store_writer.h"

#include <lz4.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "schema/binary_document.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/thread_name.h"
#include "sorbix/common/try.h"
#include "sorbix/common/ordered_jobs.h"
#include "sorbix/store/store_reader.h"
#include "store/doc_store_footer.h"

namespace sorbix::store {
namespace {

// Whether [begin, end) lies in one mapping of a file (not of anonymous
// memory), from the process's list of mappings.
bool in_file_mapping(std::uintptr_t begin, std::uintptr_t end) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool found = false;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0, inode = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %lu", &from, &to, &inode) != 3) continue;
    if (begin < from || begin >= to) continue;
    found = inode != 0 && end <= to;
    break;
  }
  std::fclose(maps);
  return found;
}

// A stacked store is read once, whole, in a merge, and the stores are most of
// a merge's input bytes: their pages, mapped from the source segments' files,
// would stay in the process's memory until the merge ends, where two merges
// side by side make a rebuild's peak. Once copied, pages of a file mapping
// are let go: the file's bytes stay in the page cache and come back on the
// next read. Bytes held in anonymous memory are left alone (letting those
// go would lose them).
void let_go_of_copied_pages(std::span<const std::uint8_t> bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t begin = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes.size()) / page * page;
  if (end <= begin) return;
  if (in_file_mapping(begin, end)) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

constexpr std::size_t kChannelCapacity = 3;
constexpr std::string_view kThreadName = "docstore-compressor-thread";

struct CompressBlock {
  std::vector<std::uint8_t> block;
  std::uint32_t num_docs = 0;
};

// A worker of the pool carries the compressor's name while it compresses
// for a writer, and its own again after.
class NamedForCompression {
 public:
  NamedForCompression() noexcept {
    if (::pthread_getname_np(::pthread_self(), own_, sizeof own_) != 0) own_[0] = '\0';
    set_current_thread_name(kThreadName);
  }
  ~NamedForCompression() { set_current_thread_name(own_); }
  NamedForCompression(const NamedForCompression&) = delete;
  NamedForCompression& operator=(const NamedForCompression&) = delete;

 private:
  char own_[kOsThreadNameMax + 1] = {};
};

io::IoError other_error(std::string_view text) { return io::IoError(io::ErrorKind::Other, std::string(text)); }

// Largest uncompressed block the compressor can store.
constexpr std::uint64_t max_block_bytes(Compressor compressor) {
  return compressor == Compressor::Lz4
             ? std::min<std::uint64_t>(StoreWriter::kMaxBlockBytes, static_cast<std::uint64_t>(LZ4_MAX_INPUT_SIZE))
             : StoreWriter::kMaxBlockBytes;
}

// Bytes of a block of num_docs documents whose bytes add up to doc_bytes.
constexpr std::uint64_t block_len(std::uint64_t doc_bytes, std::uint64_t num_docs) {
  return doc_bytes + 4 * num_docs + 4;
}

}  // namespace

// ---------------------------------------------------------------------------

StoreCompressor::StoreCompressor(directory::WritePtr output, Compressor compressor)
    : output_(std::make_unique<directory::WritePtr>(std::move(output))),
      counting_(*output_),
      compressor_(compressor) {}

io::Status StoreCompressor::compress_block_and_write(std::span<const std::uint8_t> block, std::uint32_t num_docs) {
  SORBIX_ASSERT(num_docs > 0, "assertion failed: num_docs_in_block > 0");
  std::span<const std::uint8_t> stored = block;
  if (compressor_ != Compressor::None) {
    if (auto s = compress_block(compressor_, block, scratch_); !s) return s;
    stored = scratch_;
  }
  const std::uint64_t start = counting_.written_bytes();
  if (auto s = counting_.write_all(stored); !s) return s;
  const Checkpoint checkpoint{first_doc_in_block_, first_doc_in_block_ + num_docs, start, counting_.written_bytes()};
  skip_index_.insert(checkpoint);
  first_doc_in_block_ = checkpoint.doc_end;
  return {};
}

io::Status StoreCompressor::stack(const StackSource& source) {
  const DocId shift = first_doc_in_block_;
  const DocId other_docs = source.checkpoints.empty() ? 0 : source.checkpoints.back().doc_end;
  if (other_docs > std::numeric_limits<DocId>::max() - shift) {
    return io::invalid_input("stacked doc store would hold more than 2^32 documents");
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& data, source.block_data.read_bytes());
  const std::uint64_t base = counting_.written_bytes();
  if (auto s = counting_.write_all(data.bytes()); !s) return s;
  let_go_of_copied_pages(data.bytes());
  for (const Checkpoint& c : source.checkpoints) {
    const Checkpoint moved{c.doc_start + shift, c.doc_end + shift, c.byte_start + base, c.byte_end + base};
    skip_index_.insert(moved);
    first_doc_in_block_ = moved.doc_end;
  }
  return {};
}

io::Status StoreCompressor::close() {
  SORBIX_ASSERT(!closed_, "doc store compressor closed twice");
  closed_ = true;
  const std::uint64_t skip_index_offset = counting_.written_bytes();
  if (auto s = skip_index_.write(counting_); !s) return s;
  if (auto s = DocStoreFooter(skip_index_offset, compressor_).serialize(counting_); !s) return s;
  if (auto s = counting_.flush(); !s) return s;
  auto output = std::move(output_);
  return std::move(*output).terminate();
}

// ---------------------------------------------------------------------------

struct StoreWriter::Message {
  std::variant<CompressBlock, StackSource> content;
};

// Compression beside the writer. The writer sends its blocks in threes (so
// that a segment's thousands of blocks do not each cost a start), a stacked
// store at once with those before it; each batch is compressed and written
// in order, one at a time, by whichever thread takes it: a worker of the
// pool idle at its send, or the writer itself when the batch before its next
// one is still waiting. So one batch is compressed while the writer fills the
// next, and no worker waits for the writer's next block.
struct StoreWriter::Background {
  using Batch = std::vector<std::unique_ptr<Message>>;

  std::unique_ptr<StoreCompressor> compressor;
  Batch collecting;  // the writer's, not yet sent
  // How the compressing ended early, set by the batch that failed and seen
  // by those after it, which the one-at-a-time order puts after it.
  bool failed = false;
  // The writer's: the first failure taken back.
  std::optional<io::Status> failure;
  // Last: dropped first, waiting for the batch being compressed.
  OrderedJobs<io::Status> batches{{.workers = 1, .one_at_a_time = true}};

  io::Status compress(Batch& batch) noexcept {
    if (failed) return {};  // reported by the batch that failed
    const NamedForCompression named;
    io::Status status;
    try {
      for (std::unique_ptr<Message>& message : batch) {
        status = std::visit(
            [&](auto& m) -> io::Status {
              if constexpr (std::is_same_v<std::decay_t<decltype(m)>, CompressBlock>) {
                return compressor->compress_block_and_write(m.block, m.num_docs);
              } else {
                return compressor->stack(m);
              }
            },
            message->content);
        if (!status) break;
      }
    } catch (...) {
      status = std::unexpected(other_error("Compressing thread panicked."));
    }
    failed = !status;
    return status;
  }

  // Sends the collected messages; first takes back the batch sent before,
  // when it is still out. False once the compressing has failed.
  bool send_collected() {
    if (!take_sent(0)) return false;
    batches.push([this, batch = std::move(collecting)](std::monostate&) mutable { return compress(batch); });
    collecting = Batch();
    return true;
  }

  // Takes back sent batches until at most `out` are out; false once one of
  // them failed (`failure`).
  bool take_sent(std::size_t out) {
    while (!failure && batches.pending() > out) {
      if (io::Status status = batches.take(); !status) failure = std::move(status);
    }
    return !failure;
  }
};

io::Result<StoreWriter> StoreWriter::create(directory::WritePtr output, Compressor compressor, std::size_t block_size,
                                            bool dedicated_thread) {
  StoreWriter writer;
  writer.block_size_ = block_size;
  writer.compressor_ = compressor;
  writer.current_block_.reserve(std::min<std::size_t>(block_size, std::size_t{1} << 20) + 1024);
  auto store_compressor = std::make_unique<StoreCompressor>(std::move(output), compressor);
  if (!dedicated_thread) {
    writer.inline_ = std::move(store_compressor);
    return writer;
  }
  writer.background_ = std::make_unique<Background>();
  writer.background_->compressor = std::move(store_compressor);
  return writer;
}

StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;

StoreWriter& StoreWriter::operator=(StoreWriter&& other) noexcept {
  if (this != &other) {
    abandon();
    current_block_ = std::move(other.current_block_);
    doc_starts_ = std::move(other.doc_starts_);
    block_size_ = other.block_size_;
    compressor_ = other.compressor_;
    inline_ = std::move(other.inline_);
    background_ = std::move(other.background_);
  }
  return *this;
}

StoreWriter::~StoreWriter() { abandon(); }

// The batches not started are dropped, the one being compressed is finished;
// the file stays unterminated.
void StoreWriter::abandon() noexcept { background_.reset(); }

std::size_t StoreWriter::mem_usage() const noexcept {
  return current_block_.capacity() + doc_starts_.capacity() * sizeof(std::uint32_t);
}

io::Status StoreWriter::store(const schema::Document& document, const schema::Schema& schema) {
  const std::size_t start = current_block_.size();
  schema::BinaryDocumentSerializer serializer(current_block_, schema);
  if (auto s = serializer.serialize_doc(document); !s) {
    current_block_.resize(start);
    return s;
  }
  if (block_len(current_block_.size(), doc_starts_.size() + 1) > max_block_bytes(compressor_)) {
    // Serialized in place to spare a copy; the rare document that would push
    // the block past its size limit is taken out again and goes through the
    // checks of store_bytes (a block of its own, or refused).
    const std::vector<std::uint8_t> doc(current_block_.begin() + static_cast<std::ptrdiff_t>(start),
                                        current_block_.end());
    current_block_.resize(start);
    return store_bytes(doc);
  }
  doc_starts_.push_back(static_cast<std::uint32_t>(start));
  return flush_if_full();
}

io::Status StoreWriter::store_bytes(std::span<const std::uint8_t> doc) {
  const std::uint64_t limit = max_block_bytes(compressor_);
  if (!doc_starts_.empty() && block_len(current_block_.size() + doc.size(), doc_starts_.size() + 1) > limit) {
    // Does not fit with the documents already collected: alone it may.
    if (auto s = send_current_block(); !s) return s;
  }
  if (block_len(doc.size(), 1) > limit) {
    return io::invalid_input(
        fmt::format("document of {} bytes is too large for the doc store (at most {} bytes)", doc.size(),
                    limit - block_len(0, 1)));
  }
  doc_starts_.push_back(static_cast<std::uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), doc.begin(), doc.end());
  return flush_if_full();
}

io::Status StoreWriter::flush_if_full() {
  // Start offsets are counted at 8 bytes, as blocks always have been cut.
  if (current_block_.size() + 8 * doc_starts_.size() > block_size_) return send_current_block();
  return {};
}

io::Status StoreWriter::send_current_block() {
  if (doc_starts_.empty()) return {};
  const auto num_docs = static_cast<std::uint32_t>(doc_starts_.size());
  for (std::uint32_t start : doc_starts_) write_u32_le(start, current_block_);
  write_u32_le(num_docs, current_block_);
  doc_starts_.clear();
  if (inline_) {
    io::Status s = inline_->compress_block_and_write(current_block_, num_docs);
    current_block_.clear();
    return s;
  }
  auto message = std::make_unique<Message>(
      Message{CompressBlock{std::vector<std::uint8_t>(current_block_.begin(), current_block_.end()), num_docs}});
  current_block_.clear();
  return send(std::move(message));
}

io::Status StoreWriter::send(std::unique_ptr<Message> message) {
  if (!background_) return std::unexpected(other_error("Thread already joined."));
  Background& background = *background_;
  const bool stack = std::holds_alternative<StackSource>(message->content);
  background.collecting.push_back(std::move(message));
  if (!stack && background.collecting.size() < kChannelCapacity) return {};
  // A failure, on a worker or in a batch compressed here, comes back from
  // the send after it, as the writer then finds the compressing ended.
  if (!background.send_collected()) return join_compressor_thread(false);
  return {};
}

io::Status StoreWriter::join_compressor_thread(bool close_store) {
  if (!background_) return std::unexpected(other_error("Thread already joined."));
  auto background = std::move(background_);
  if (!background->collecting.empty()) (void)background->send_collected();
  (void)background->take_sent(0);
  if (background->failure) return std::move(*background->failure);
  if (!close_store) return {};
  return background->compressor->close();
}

io::Status StoreWriter::stack_store(const StoreReader& other) {
  if (other.compressor() != compressor_) {
    return io::invalid_input(fmt::format("cannot stack a doc store compressed with {} into one compressed with {}",
                                         compressor_name(other.compressor()), compressor_name(compressor_)));
  }
  if (auto s = send_current_block(); !s) return s;
  StackSource source{other.block_data(), {}};
  source.checkpoints.reserve(other.skip_index().num_blocks());
  auto it = other.block_checkpoints();
  while (auto c = it.next()) source.checkpoints.push_back(*c);
  if (inline_) return inline_->stack(source);
  return send(std::make_unique<Message>(Message{std::move(source)}));
}

io::Status StoreWriter::close() {
  if (auto s = send_current_block(); !s) return s;
  if (inline_) {
    auto compressor = std::move(inline_);
    return compressor->close();
  }
  return join_compressor_thread(true);
}

}  // namespace sorbix::store
