#pragma once
// The engine's handle on one index folder: its managed directory, schema,
// settings, tokenizer registries and segment inventory. Copies share all of
// it except the settings, which are copied.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/concurrency/executor.h"
#include "sorbix/directory/managed_directory.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/schema/schema.h"
#include "sorbix/tokenizer/tokenizer_manager.h"

namespace sorbix::reader {
class IndexReaderBuilder;
}  // namespace sorbix::reader
namespace sorbix::indexer {
class IndexWriter;
}  // namespace sorbix::indexer

namespace sorbix::index {

class Segment;

// A file of the index that cannot be read back as written.
struct FileDamage {
  std::filesystem::path path;
  std::string error;
};

class Index {
 public:
  // Opens an existing index: the folder, its managed-file record, meta.json.
  static Result<Index> open_in_dir(const std::filesystem::path& path);
  // True when the directory holds a meta.json.
  static Result<bool> exists(const Directory& directory);

  static Index from_directory(ManagedDirectory directory, const IndexMeta& metas,
                              std::shared_ptr<SegmentInventory> inventory);

  Index(const Index& other);
  Index& operator=(const Index& other);
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;

  const IndexSettings& settings() const noexcept { return settings_; }
  const schema::Schema& schema() const noexcept { return schema_; }
  const ManagedDirectory& directory() const noexcept { return *directory_; }
  const tokenizer::TokenizerManager& tokenizers() const noexcept { return tokenizers_; }
  const tokenizer::TokenizerManager& fast_field_tokenizer() const noexcept { return fast_field_tokenizers_; }
  void set_tokenizers(tokenizer::TokenizerManager tokenizers) { tokenizers_ = std::move(tokenizers); }
  void set_fast_field_tokenizers(tokenizer::TokenizerManager tokenizers) {
    fast_field_tokenizers_ = std::move(tokenizers);
  }
  SegmentInventory& inventory() const noexcept { return *inventory_; }
  // The executor searches run their per-segment work with; an opened or
  // created index runs it on the calling thread.
  const concurrency::Executor& executor() const noexcept { return *executor_; }

  // A reader builder with the defaults: reload after each commit, no
  // warmers, one warming thread, 100 cached document-store blocks
  // (sorbix/reader/index_reader.h).
  reader::IndexReaderBuilder reader_builder() const;
  // The index writer (include sorbix/indexer/index_writer.h): takes the
  // writer lock, then min(processors, 8) workers, fewer so that each gets at
  // least 15,000,000 bytes of the budget. LockFailure when another writer
  // holds the lock, in this process or another.
  Result<indexer::IndexWriter> writer(std::size_t memory_budget_in_bytes) const;
  // The same with a given number of workers sharing the budget.
  Result<indexer::IndexWriter> writer_with_num_threads(std::size_t num_threads,
                                                       std::size_t memory_budget_in_bytes) const;

  // meta.json as it is now, its segments registered in this index's inventory.
  Result<IndexMeta> load_metas() const;
  Result<std::vector<SegmentMeta>> searchable_segment_metas() const;
  // Writes meta.json (durably: see save_metas).
  Result<void> save_metas(const IndexMeta& meta) const;

  // A fresh segment: random id, 0 documents, no deletes, temp store tracked.
  Segment new_segment() const;
  // The same with the given id.
  Segment new_segment(SegmentId id) const;
  // A tracked description of segment `id` with `max_doc` documents, no
  // deletes and the temporary store flag set.
  SegmentMeta new_segment_meta(SegmentId id, std::uint32_t max_doc) const {
    return inventory_->new_segment_meta(id, max_doc);
  }
  // The segment `meta` names, in this index.
  Segment segment(SegmentMeta meta) const;
  // Every segment description some holder in this process still keeps.
  std::vector<SegmentMeta> list_all_segment_metas() const { return inventory_->all(); }

  // Every file of every segment of meta.json read whole and compared with
  // its footer's checksum, then each segment whose files pass opened as a
  // search opens it (its document counts checked against meta.json): the
  // files that fail, with their error texts (a failure of the open that
  // names no file is given under the segment's id). An error only when
  // meta.json itself cannot be read.
  Result<std::vector<FileDamage>> check_files() const;

  // Deletes the managed files no live segment uses. The folder is synced
  // first so that no file goes before the meta.json naming its successors
  // is durable.
  Result<directory::GarbageCollectionResult> garbage_collect_files() const;

 private:
  Index() = default;
  IndexSettings settings_;
  std::unique_ptr<ManagedDirectory> directory_;
  schema::Schema schema_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
  std::shared_ptr<SegmentInventory> inventory_;
  std::shared_ptr<const concurrency::Executor> executor_;
};

// One segment of an index.
class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}
  const Index& index() const noexcept { return index_; }
  const SegmentMeta& meta() const noexcept { return meta_; }
  const SegmentId& id() const noexcept { return meta_.id(); }
  const schema::Schema& schema() const noexcept { return index_.schema(); }
  const IndexSettings& settings() const noexcept { return index_.settings(); }
  std::filesystem::path relative_path(SegmentComponent c) const { return meta_.relative_path(c); }
  // "Segment(Seg(xxxxxxxx))".
  std::string debug() const;

  // The component's file, opened through the managed directory: registered
  // first, footer appended when the writer is terminated.
  std::expected<WritePtr, OpenWriteError> open_write(SegmentComponent component) const;
  // The component's file with its footer checked and cut off.
  std::expected<FileSlice, OpenReadError> open_read(SegmentComponent component) const;
  // The files of the segment (its deletes file only when it has deletes),
  // each read whole and compared with its footer's checksum: the first
  // that fails, as an OpenReadError.
  Result<void> verify_files() const;
  // The same segment with `max_doc` documents (SegmentMeta::with_max_doc).
  Segment with_max_doc(std::uint32_t max_doc) const { return Segment(index_, meta_.with_max_doc(max_doc)); }

 private:
  Index index_;
  SegmentMeta meta_;
};

class IndexBuilder {
 public:
  IndexBuilder();

  IndexBuilder& schema(schema::Schema schema) &;
  IndexBuilder&& schema(schema::Schema schema) && { return std::move(this->schema(std::move(schema))); }
  IndexBuilder& settings(IndexSettings settings) &;
  IndexBuilder&& settings(IndexSettings settings) && { return std::move(this->settings(std::move(settings))); }

  const IndexSettings& index_settings() const noexcept { return settings_; }
  // IndexBuilderMissingArgument("schema") when none was given.
  Result<schema::Schema> expect_schema() const;
  // The schema is set and a sort field, if any, is a facet or fast field.
  Result<void> validate() const;

  // Creates a new index in an existing folder; IndexAlreadyExists when it
  // holds a meta.json already (nothing is written then).
  Result<Index> create_in_dir(const std::filesystem::path& path) const;
  // Creates a new index in any directory (an empty folder of the caller's).
  Result<Index> create(std::unique_ptr<Directory> directory) const;

 private:
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
  std::optional<schema::Schema> schema_;
};

}  // namespace sorbix::index

namespace sorbix {
using index::Index;
using index::IndexBuilder;
}  // namespace sorbix
