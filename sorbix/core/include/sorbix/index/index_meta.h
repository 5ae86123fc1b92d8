#pragma once
// The committed state of an index and of each of its segments, and its
// stored form "meta.json".
//
// SegmentMeta is a shared handle on an immutable segment description that is
// registered in the index's SegmentInventory; the inventory lists every
// description still held somewhere, which is how garbage collection knows the
// files in use.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/common/inventory.h"
#include "sorbix/directory/directory.h"
#include "sorbix/json/error.h"
#include "sorbix/schema/schema.h"
#include "sorbix/store/compressor.h"
#include "sorbix/index/segment_id.h"

namespace sorbix::index {

using Opstamp = std::uint64_t;

inline constexpr std::string_view kMetaFileName = "meta.json";

enum class SegmentComponent : std::uint8_t {
  Postings = 0,
  Positions = 1,
  FastFields = 2,
  FieldNorms = 3,
  Terms = 4,
  Store = 5,
  TempStore = 6,
  Delete = 7,
};
inline constexpr std::size_t kNumSegmentComponents = 8;
// The components of which every segment of meta.json has a file; its Delete
// file comes with them when it has deletes. TempStore never outlives the
// writing of its segment.
inline constexpr std::array<SegmentComponent, 6> kCommittedComponents = {
    SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,     SegmentComponent::Store};

// The file name of `component` of segment `id`, relative to the index folder;
// a Delete file is named after `delete_opstamp` (0 when there is none).
std::filesystem::path segment_file_name(const SegmentId& id, SegmentComponent component,
                                        std::optional<Opstamp> delete_opstamp);
// The files of a segment of meta.json: one per kCommittedComponents, in that
// order, then its Delete file when it has deletes (a delete opstamp).
std::vector<std::filesystem::path> committed_segment_files(const SegmentId& id,
                                                           std::optional<Opstamp> delete_opstamp);

struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  // While set, the segment's ".store.temp" file is one of its living files.
  // Shared by every handle on this description; ordered with nothing else.
  mutable std::atomic<bool> include_temp_doc_store{false};

  InnerSegmentMeta() = default;
  InnerSegmentMeta(SegmentId id, std::uint32_t max_doc_, std::optional<DeleteMeta> deletes_, bool temp_store)
      : segment_id(id), max_doc(max_doc_), deletes(deletes_), include_temp_doc_store(temp_store) {}
  InnerSegmentMeta(const InnerSegmentMeta& other)
      : segment_id(other.segment_id),
        max_doc(other.max_doc),
        deletes(other.deletes),
        include_temp_doc_store(other.include_temp_doc_store.load(std::memory_order_relaxed)) {}
  InnerSegmentMeta& operator=(const InnerSegmentMeta& other) {
    segment_id = other.segment_id;
    max_doc = other.max_doc;
    deletes = other.deletes;
    include_temp_doc_store.store(other.include_temp_doc_store.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    return *this;
  }
};

class SegmentInventory;

class SegmentMeta {
 public:
  const SegmentId& id() const noexcept { return inner_->segment_id; }
  std::uint32_t max_doc() const noexcept { return inner_->max_doc; }
  const std::optional<DeleteMeta>& deletes() const noexcept { return inner_->deletes; }
  std::uint32_t num_deleted_docs() const noexcept { return inner_->deletes ? inner_->deletes->num_deleted_docs : 0; }
  std::uint32_t num_docs() const noexcept { return max_doc() - num_deleted_docs(); }
  bool has_deletes() const noexcept { return num_deleted_docs() > 0; }
  std::optional<Opstamp> delete_opstamp() const noexcept {
    return inner_->deletes ? std::optional<Opstamp>(inner_->deletes->opstamp) : std::nullopt;
  }
  bool include_temp_doc_store() const noexcept {
    return inner_->include_temp_doc_store.load(std::memory_order_relaxed);
  }

  // The file name of one component, relative to the index folder.
  std::filesystem::path relative_path(SegmentComponent component) const;
  // Every component file name; ".store.temp" only while the flag is set.
  // The delete name is listed even without deletes.
  std::vector<std::filesystem::path> list_files() const;
  // The files the segment consists of once committed
  // (committed_segment_files).
  std::vector<std::filesystem::path> committed_files() const {
    return committed_segment_files(id(), delete_opstamp());
  }

  // Same id, `max_doc` documents, no deletes, flag set. REQUIRES: max_doc()
  // is 0 and there are no deletes.
  SegmentMeta with_max_doc(std::uint32_t max_doc) const;
  // Same id and max_doc, the given deletes, flag set. REQUIRES:
  // num_deleted_docs <= max_doc().
  SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const;
  void untrack_temp_docstore() const noexcept {
    inner_->include_temp_doc_store.store(false, std::memory_order_relaxed);
  }

  const InnerSegmentMeta& inner() const noexcept { return *inner_; }
  // "SegmentMeta(Seg(xxxxxxxx), max_doc: N)".
  std::string debug() const;

 private:
  friend class SegmentInventory;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner, std::shared_ptr<SegmentInventory> inventory) noexcept
      : inner_(std::move(inner)), inventory_(std::move(inventory)) {}
  std::shared_ptr<const InnerSegmentMeta> inner_;
  std::shared_ptr<SegmentInventory> inventory_;
};

// Registry of live segment descriptions. Handles keep the registry alive, so
// SegmentMeta::with_* can register in it however long the index lives.
class SegmentInventory : public std::enable_shared_from_this<SegmentInventory> {
 public:
  static std::shared_ptr<SegmentInventory> create() { return std::shared_ptr<SegmentInventory>(new SegmentInventory()); }

  SegmentMeta new_segment_meta(SegmentId id, std::uint32_t max_doc);
  SegmentMeta track(InnerSegmentMeta meta);
  // Every description that still has a live handle, in registration order.
  std::vector<SegmentMeta> all() const;
  // The union of list_files() of all(): what garbage collection must keep.
  std::vector<std::filesystem::path> living_files() const;

 private:
  SegmentInventory() = default;
  Inventory<InnerSegmentMeta> entries_;
};

enum class Order : std::uint8_t { Asc = 0, Desc = 1 };

struct IndexSortByField {
  std::string field;
  Order order = Order::Asc;
  friend bool operator==(const IndexSortByField&, const IndexSortByField&) = default;
};

struct IndexSettings {
  std::optional<IndexSortByField> sort_by_field;
  store::Compressor docstore_compression = store::Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  std::size_t docstore_blocksize = 16384;
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // An index without segments: opstamp 0, no payload.
  static IndexMeta for_new_index(schema::Schema schema, IndexSettings settings);

  // The text of meta.json without its final line feed.
  std::string to_json_pretty() const;
};

// meta.json as read, before its segments are registered.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  IndexMeta track(SegmentInventory& inventory) &&;
};

// Reads the text of meta.json. Errors carry the line and column.
std::expected<UntrackedIndexMeta, json::Error> parse_index_meta(std::string_view text);

// Reads meta.json of the directory and registers its segments in the
// inventory (nothing is registered when reading fails).
Result<IndexMeta> load_metas(const Directory& directory, SegmentInventory& inventory);

// Replaces meta.json with `meta` (pretty text plus a line feed). The folder
// is synced before and after, so the new file is durable before anything
// that relies on it (garbage collection) runs.
Result<void> save_metas(const IndexMeta& meta, const Directory& directory);

}  // namespace sorbix::index

namespace sorbix {
using index::IndexMeta;
using index::IndexSettings;
using index::SegmentInventory;
using index::SegmentMeta;
}  // namespace sorbix
