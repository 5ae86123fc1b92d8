/*
 * Opens, creates, copies and checks an index, whose persistent state is the meta.json file in its
 * directory. An Index keeps only the settings and schema from that file; its segments are read
 * again by each load_metas call and tracked in an inventory shared by all copies of the index.
 * Garbage collection asks this inventory which files are still in use. IndexBuilder validates its
 * settings, writes the first meta.json and only then builds the Index.
 */
#include "sorbix/index/index.h"

#include <utility>

#include <fmt/core.h>

#include "directory/mmap_directory.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/lock.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::index {

// ---- Index ----

Result<Index> Index::open_in_dir(const std::filesystem::path& path) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_directory, auto&& mmap, MmapDirectory::open(path));
  SORBIX_ASSIGN_OR_RETURN(auto&& managed, ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap))));
  // The inventory has to exist before the metas are loaded, because loading tracks every segment
  // in it; the index then takes over this same inventory.
  auto inventory = SegmentInventory::create();
  SORBIX_ASSIGN_OR_RETURN(auto&& metas, index::load_metas(managed, *inventory));
  return from_directory(std::move(managed), metas, std::move(inventory));
}

// Only meta.json decides: a directory that holds other files but not this one counts as having no
// index.
Result<bool> Index::exists(const Directory& directory) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& r, directory.exists(std::string(kMetaFileName)));
  return r;
}

// Takes just the settings and the schema from metas; segments, opstamp and payload stay in
// meta.json. Both tokenizer managers start as defaults and searches get a single-threaded
// executor, so a caller that wants others has to set them afterwards.
Index Index::from_directory(ManagedDirectory directory, const IndexMeta& metas,
                            std::shared_ptr<SegmentInventory> inventory) {
  Index index;
  index.settings_ = metas.index_settings;
  index.directory_ = std::make_unique<ManagedDirectory>(std::move(directory));
  index.schema_ = metas.schema;
  index.tokenizers_ = tokenizer::TokenizerManager::make_default();
  index.fast_field_tokenizers_ = tokenizer::TokenizerManager::make_default();
  index.inventory_ = std::move(inventory);
  index.executor_ = std::make_shared<const concurrency::Executor>(concurrency::Executor::single_thread());
  return index;
}

// The directory sits behind a unique_ptr, so the copy gets its own ManagedDirectory object. The
// inventory pointer is shared instead: a segment created through one copy must count as living
// when another copy collects garbage.
Index::Index(const Index& other)
    : settings_(other.settings_),
      directory_(std::make_unique<ManagedDirectory>(*other.directory_)),
      schema_(other.schema_),
      tokenizers_(other.tokenizers_),
      fast_field_tokenizers_(other.fast_field_tokenizers_),
      inventory_(other.inventory_),
      executor_(other.executor_) {}

// The copy is complete before anything is assigned, so an exception while copying leaves this
// index unchanged.
Index& Index::operator=(const Index& other) {
  if (this != &other) *this = Index(other);
  return *this;
}

// Reads the file on each call, so the result reflects the last saved metas and not the state at
// opening.
Result<IndexMeta> Index::load_metas() const { return index::load_metas(*directory_, *inventory_); }

Result<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  SORBIX_ASSIGN_OR_RETURN(auto&& metas, load_metas());
  return std::move(metas.segments);
}

Result<void> Index::save_metas(const IndexMeta& meta) const { return index::save_metas(meta, *directory_); }

Segment Index::new_segment() const { return new_segment(SegmentId::generate_random()); }

// The segment starts with max_doc 0, the state SegmentMeta::with_max_doc requires when the real
// count is known. It is tracked from here on, so its file names count as living before any
// meta.json mentions it.
Segment Index::new_segment(SegmentId id) const { return Segment(*this, inventory_->new_segment_meta(id, 0)); }

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Result<directory::GarbageCollectionResult> Index::garbage_collect_files() const {
  // No folder sync first: the atomic write that put meta.json in place
  // synced the folder, and the journal commits the deletions below after
  // that rename in any case (docs/DESIGN.md, Durability).
  auto inventory = inventory_;
  // Passing a function instead of a finished list lets the directory ask for the living files at
  // the moment it needs them. The lambda holds its own shared_ptr, so the inventory lives as long
  // as the lambda does.
  return directory_->garbage_collect_files([inventory] { return inventory->living_files(); });
}

std::string Segment::debug() const { return fmt::format("Segment({})", id().debug()); }

std::expected<WritePtr, OpenWriteError> Segment::open_write(SegmentComponent component) const {
  return index_.directory().open_write(relative_path(component));
}

std::expected<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(relative_path(component));
}

// Stops at the first file that fails, and covers only the committed files; Index::check_files goes
// on and collects all failures.
Result<void> Segment::verify_files() const {
  for (const auto& path : meta_.committed_files()) {
    SORBIX_TRY_DISCARD_WITH(SorbixError::open_read, index_.directory().open_read_checked(path));
  }
  return {};
}

// Damage found in segments is returned as data; an unreadable meta.json is an error of the call
// itself, since without it there is no list of segments to check.
Result<std::vector<FileDamage>> Index::check_files() const {
  SORBIX_ASSIGN_OR_RETURN(auto&& metas, load_metas());
  std::vector<FileDamage> damaged;
  for (const SegmentMeta& meta : metas.segments) {
    const std::size_t before = damaged.size();
    for (const auto& path : meta.committed_files()) {
      if (auto checked = directory_->open_read_checked(path); !checked) {
        const OpenReadError& e = checked.error();
        damaged.push_back(FileDamage{path, e.io_error() != nullptr ? e.io_error()->message() : e.display()});
      }
    }
    // A segment with a damaged file is not opened as well, which would report the same damage a
    // second time.
    if (damaged.size() != before) continue;
    // Whole files can still disagree with meta.json (its max_doc, its
    // deletes): opened as every search opens them.
    if (auto opened = SegmentReader::open(segment(meta)); !opened) {
      const DataCorruption* corruption = opened.error().data_corruption();
      // When the error names no file, the segment's id stands in for the path, so the entry still
      // tells which segment is affected.
      std::filesystem::path path = corruption != nullptr && corruption->filepath()
                                       ? *corruption->filepath()
                                       : std::filesystem::path(meta.id().uuid_string());
      damaged.push_back(FileDamage{std::move(path), corruption != nullptr ? corruption->detail() : opened.error().display()});
    }
  }
  return damaged;
}

// ---- IndexBuilder ----

IndexBuilder::IndexBuilder()
    : tokenizers_(tokenizer::TokenizerManager::make_default()),
      fast_field_tokenizers_(tokenizer::TokenizerManager::make_default()) {}

IndexBuilder& IndexBuilder::schema(schema::Schema schema) & {
  schema_ = std::move(schema);
  return *this;
}

IndexBuilder& IndexBuilder::settings(IndexSettings settings) & {
  settings_ = std::move(settings);
  return *this;
}

Result<schema::Schema> IndexBuilder::expect_schema() const {
  if (!schema_) return std::unexpected(SorbixError::index_builder_missing_argument("schema"));
  return *schema_;
}

// A sort field must exist in the schema and be either a facet field or a fast field; a facet field
// passes without the is_fast test. Without a sort field, a schema is all that is needed.
Result<void> IndexBuilder::validate() const {
  if (!schema_) return std::unexpected(SorbixError::invalid_argument("no schema passed"));
  if (const auto& sort = settings_.sort_by_field) {
    auto field = schema_->get_field(sort->field);
    if (!field) {
      return std::unexpected(
          SorbixError::invalid_argument(fmt::format("Field to sort index {} not found in schema", sort->field)));
    }
    const schema::FieldEntry& entry = schema_->get_field_entry(*field);
    if (entry.field_type().facet_options() == nullptr && !entry.is_fast()) {
      return std::unexpected(SorbixError::invalid_argument(fmt::format(
          "Field {} is no fast field. Field needs to be a single value fast field to be used to sort an index",
          sort->field)));
    }
  }
  return {};
}

Result<Index> IndexBuilder::create_in_dir(const std::filesystem::path& path) const {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_directory, auto&& mmap, MmapDirectory::open(path));
  return create(std::make_unique<MmapDirectory>(std::move(mmap)));
}

// The existence check and the validation come before the directory is wrapped and written to, so a
// refused call saves no metas. Validation also guarantees that schema_ is set when it is
// dereferenced below.
Result<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& found, Index::exists(*directory));
  if (found) return std::unexpected(SorbixError::index_already_exists());
  SORBIX_TRY(validate());
  SORBIX_ASSIGN_OR_RETURN(auto&& managed, ManagedDirectory::wrap(std::move(directory)));
  IndexMeta metas = IndexMeta::for_new_index(*schema_, settings_);
  SORBIX_TRY(index::save_metas(metas, managed));
  Index index = Index::from_directory(std::move(managed), metas, SegmentInventory::create());
  // Tokenizers are not part of meta.json. They reach this Index object only, and an index opened
  // later with open_in_dir starts with the default managers again.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

}  // namespace sorbix::index
