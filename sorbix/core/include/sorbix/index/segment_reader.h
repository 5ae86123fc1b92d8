#pragma once
// The read view of one segment: document counts, which documents are alive,
// and every component file (term dictionaries, postings, positions,
// fieldnorms, fast fields, stored documents).
//
// Every file is opened when the reader is opened: once the meta lock is
// released garbage collection may unlink a segment's files, and an open
// mapping keeps their bytes. Only a missing Positions file is tolerated (a
// segment whose fields record no positions may lack one), and only when the
// directory says it does not exist; any other failure is an error.
//
// A reader is immutable except for its cache of per-field inverted-index
// readers; copies share everything, cache included.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "sorbix/common/bitset.h"
#include "sorbix/common/error.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/fastfield/readers.h"
#include "sorbix/fieldnorm/fieldnorm_reader.h"
#include "sorbix/index/index.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/index/segment_id.h"
#include "sorbix/postings/inverted_index_reader.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/schema.h"

namespace sorbix::index {

using DocId = std::uint32_t;

// The alive documents of a segment in ascending order: the set bits of its
// alive set, 64 at a time, or every id below max_doc.
class AliveDocIds {
 public:
  class Iterator {
   public:
    using value_type = DocId;
    using difference_type = std::ptrdiff_t;
    DocId operator*() const noexcept { return bits_ ? **bits_ : next_; }
    Iterator& operator++() noexcept {
      if (bits_) {
        ++*bits_;
      } else {
        ++next_;
      }
      return *this;
    }
    void operator++(int) noexcept { ++*this; }
    bool operator==(std::default_sentinel_t) const noexcept { return bits_ ? *bits_ == std::default_sentinel : next_ >= end_; }

   private:
    friend class AliveDocIds;
    std::optional<ReadOnlyBitSet::Iterator> bits_;
    DocId next_ = 0;
    DocId end_ = 0;
  };

  Iterator begin() const noexcept;
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  friend class SegmentReader;
  AliveDocIds(const AliveBitSet* alive, DocId max_doc) noexcept : alive_(alive), max_doc_(max_doc) {}
  const AliveBitSet* alive_;
  DocId max_doc_;
};

class SegmentReader {
 public:
  // Opens Terms, Store, Postings, Positions (may be missing), FastFields,
  // FieldNorms and, when the meta declares deletes (whatever their count),
  // the Delete file, in that order; the first failure is returned:
  // OpenReadError for a file that cannot be opened, IoError for unreadable
  // composite tables, fast fields or delete bytes, DataCorruption for a
  // delete file of another document count than the segment's or another
  // count of deleted documents than the meta's, and for fast fields or field
  // norms that hold another number of documents than the meta's max_doc.
  static Result<SegmentReader> open(const Segment& segment);

  // This reader with the deletes `segment`'s meta names (the same segment,
  // at a later commit): itself when they are the ones it has, else a reader
  // that shares every file and cached reader with it and reads only the
  // new delete file (errors as open's). InvalidArgument for another segment.
  Result<SegmentReader> with_deletes_of(const Segment& segment) const;

  std::uint32_t max_doc() const noexcept { return max_doc_; }
  std::uint32_t num_docs() const noexcept { return num_docs_; }
  std::uint32_t num_deleted_docs() const noexcept { return max_doc_ - num_docs_; }
  bool has_deletes() const noexcept { return num_deleted_docs() > 0; }
  bool is_deleted(DocId doc) const noexcept { return alive_ != nullptr && alive_->is_deleted(doc); }
  // Nullptr: every document is alive.
  const AliveBitSet* alive_bitset() const noexcept { return alive_.get(); }
  const SegmentId& segment_id() const noexcept { return segment_id_; }
  std::optional<Opstamp> delete_opstamp() const noexcept { return delete_opstamp_; }
  // The names of the segment's files in the index folder, its deletes file
  // among them when it has one (committed_segment_files).
  std::vector<std::filesystem::path> files() const { return committed_segment_files(segment_id_, delete_opstamp_); }
  const schema::Schema& schema() const noexcept { return schema_; }

  AliveDocIds doc_ids_alive() const noexcept { return AliveDocIds(alive_.get(), max_doc_); }

  // The field's reader, opened on first use and cached. A field without
  // postings in this segment, or not indexed (warning "Field {} does not
  // seem indexed."), gets an empty reader that is not cached.
  // DataCorruption when the field has postings but no term dictionary or no
  // positions part.
  Result<std::shared_ptr<const postings::InvertedIndexReader>> inverted_index(schema::Field field) const;

  // SchemaError "Field norm not found for field {}. Was the field set to
  // record norm during indexing?" when the segment has none for the field.
  Result<fieldnorm::FieldNormReader> get_fieldnorms_reader(schema::Field field) const;
  const fieldnorm::FieldNormReaders& fieldnorm_readers() const noexcept { return fieldnorm_readers_; }

  const fastfield::FastFieldReaders& fast_fields() const noexcept { return *fast_fields_; }
  // Callers open it with StoreReader::open and their own cache size.
  const FileSlice& store_file() const noexcept { return store_file_; }

 private:
  struct Cache {
    std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<const postings::InvertedIndexReader>> readers;
  };

  SegmentReader() = default;
  // Reads the alive set `segment`'s meta names (none without deletes).
  Status open_deletes(const Segment& segment);
  // DataCorruption when the fast fields or a field's norms of `reader` hold
  // another number of documents than `meta`'s max_doc.
  static Status check_doc_count(const SegmentMeta& meta, const SegmentReader& reader);

  std::shared_ptr<Cache> cache_;
  std::uint32_t max_doc_ = 0;
  std::uint32_t num_docs_ = 0;
  std::shared_ptr<const directory::CompositeFile> termdict_composite_;
  std::shared_ptr<const directory::CompositeFile> postings_composite_;
  std::shared_ptr<const directory::CompositeFile> positions_composite_;
  std::shared_ptr<const fastfield::FastFieldReaders> fast_fields_;
  fieldnorm::FieldNormReaders fieldnorm_readers_ = fieldnorm::FieldNormReaders::empty();
  SegmentId segment_id_;
  std::optional<Opstamp> delete_opstamp_;
  FileSlice store_file_ = FileSlice::empty();
  std::shared_ptr<const AliveBitSet> alive_;
  schema::Schema schema_;
};

}  // namespace sorbix::index

namespace sorbix {
using index::SegmentReader;
}  // namespace sorbix
