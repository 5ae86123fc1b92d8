/*
 * Opens the files of one segment into a reader, checks them against the segment's meta and hands
 * out readers for single fields on demand. A step that fails ends the opening with its error, so
 * no half-filled reader gets out. The inverted index of a field is built at its first request and
 * kept in a cache that copies of the reader share. Deletes are what may differ between two readers
 * of a segment: with_deletes_of copies a reader and loads just them anew.
 */
#include "sorbix/index/segment_reader.h"

#include <mutex>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"

namespace sorbix::index {

namespace {

constexpr std::string_view kLogTarget = "sorbix::index::segment_reader";

// A missing file is an error here, which is why open handles the positions file itself instead of
// calling this.
Result<std::shared_ptr<const directory::CompositeFile>> open_composite(const Segment& segment,
                                                                      SegmentComponent component) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& file, segment.open_read(component));
  return directory::CompositeFile::open_shared(file);
}

// Only the directory's own "no such file" counts as missing.
bool is_not_found(const OpenReadError& error) noexcept {
  // A missing file comes in two shapes, as a kind of its own or as an I/O error of kind NotFound.
  // Any other failure must stay an error, or open would take an unreadable positions file for an
  // absent one.
  if (error.kind() == OpenReadError::Kind::FileDoesNotExist) return true;
  const io::IoError* io = error.io_error();
  return error.kind() == OpenReadError::Kind::IoError && io != nullptr && io->kind() == io::ErrorKind::NotFound;
}

DataCorruption doc_count_damage(const SegmentMeta& meta, SegmentComponent component, std::string detail) {
  return DataCorruption::in_file(meta.relative_path(component), std::move(detail));
}

}  // namespace

// The files of a segment hold one entry per document: a max_doc in
// meta.json that differs from theirs is damage of one or the other, and
// reading on would score with norms of other documents, answer for
// documents that do not exist or hide real ones.
Status SegmentReader::check_doc_count(const SegmentMeta& meta, const SegmentReader& reader) {
  const std::uint32_t max_doc = meta.max_doc();
  const std::uint32_t rows = reader.fast_fields_->columnar().num_rows();
  if (rows != max_doc) {
    return std::unexpected(SorbixError::data_corruption(doc_count_damage(
        meta, SegmentComponent::FastFields,
        fmt::format("the fast fields hold {} documents, meta.json says the segment has {}", rows, max_doc))));
  }
  for (std::size_t id = 0; id < reader.schema_.num_fields(); ++id) {
    const schema::Field field(static_cast<std::uint32_t>(id));
    const schema::FieldEntry& entry = reader.schema_.get_field_entry(field);
    if (!entry.is_indexed() || !entry.has_fieldnorms()) continue;
    // A field without a slice in the norms file is passed over here: only a slice that exists is
    // compared.
    const std::optional<FileSlice> norms = reader.fieldnorm_readers_.file().open_read(field.field_id());
    // A norm takes one byte per document, so the slice's length in bytes is its document count:
    // 1000 documents need 1000 bytes.
    if (norms && norms->len() != max_doc) {
      return std::unexpected(SorbixError::data_corruption(doc_count_damage(
          meta, SegmentComponent::FieldNorms,
          fmt::format("the field norms of {} hold {} documents, meta.json says the segment has {}",
                      debug_quote(entry.name()), norms->len(), max_doc))));
    }
  }
  return {};
}

// Without a bit set every document is alive, so the iterator just gets max_doc_ as its end; with
// one it follows the set's own iterator.
AliveDocIds::Iterator AliveDocIds::begin() const noexcept {
  Iterator it;
  if (alive_ != nullptr) {
    it.bits_.emplace(alive_->begin());
  } else {
    it.end_ = max_doc_;
  }
  return it;
}

// The order matters near the end: the fast fields need the schema, and check_doc_count needs the
// schema, the fast fields and the norms.
Result<SegmentReader> SegmentReader::open(const Segment& segment) {
  SegmentReader r;
  SORBIX_ASSIGN_OR_RETURN(auto&& terms, open_composite(segment, SegmentComponent::Terms));
  r.termdict_composite_ = std::move(terms);

  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& store, segment.open_read(SegmentComponent::Store));
  r.store_file_ = std::move(store);

  SORBIX_ASSIGN_OR_RETURN(auto&& postings, open_composite(segment, SegmentComponent::Postings));
  r.postings_composite_ = std::move(postings);

  auto positions = segment.open_read(SegmentComponent::Positions);
  if (positions) {
    SORBIX_ASSIGN_OR_RETURN(auto&& file, directory::CompositeFile::open_shared(*positions));
    r.positions_composite_ = std::move(file);
  } else if (is_not_found(positions.error())) {
    // inverted_index dereferences this pointer without a check, so an absent file becomes an empty
    // composite rather than null.
    r.positions_composite_ = std::make_shared<const directory::CompositeFile>(directory::CompositeFile::empty());
  } else {
    return std::unexpected(SorbixError::open_read(std::move(positions.error())));
  }

  r.schema_ = segment.schema();

  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& fast, segment.open_read(SegmentComponent::FastFields));
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& fast_fields, fastfield::FastFieldReaders::open(fast, r.schema_));
  r.fast_fields_ = std::make_shared<const fastfield::FastFieldReaders>(std::move(fast_fields));

  SORBIX_ASSIGN_OR_RETURN(auto&& norms, open_composite(segment, SegmentComponent::FieldNorms));
  r.fieldnorm_readers_ = fieldnorm::FieldNormReaders(std::move(norms));

  SORBIX_TRY(r.open_deletes(segment));
  SORBIX_TRY(check_doc_count(segment.meta(), r));
  // with_deletes_of copies this pointer, so an inverted index built through one reader serves the
  // other too. That holds because cached entries come from the terms, postings and positions
  // files, which deletes leave alone.
  r.cache_ = std::make_shared<Cache>();
  r.segment_id_ = segment.meta().id();
  return r;
}

// Returns a reader with the deletes of `segment`, which must be the same segment by id and
// max_doc, while this reader stays as it is. With an equal delete opstamp a plain copy is enough
// and no file is read.
Result<SegmentReader> SegmentReader::with_deletes_of(const Segment& segment) const {
  const SegmentMeta& meta = segment.meta();
  if (meta.id() != segment_id_ || meta.max_doc() != max_doc_) {
    return std::unexpected(SorbixError::invalid_argument(
        fmt::format("the reader of segment {} cannot take the deletes of segment {}", segment_id_.debug(),
                    meta.id().debug())));
  }
  if (meta.delete_opstamp() == delete_opstamp_) return *this;
  SegmentReader r = *this;
  // open_deletes sets alive_ only when the meta declares deletes. Without this reset, a meta
  // without deletes would leave the old bit set in place beside a num_docs_ that counts every
  // document.
  r.alive_.reset();
  SORBIX_TRY(r.open_deletes(segment));
  return r;
}

// Starts with every document alive and lowers num_docs_ only if the meta declares deletes. alive_
// is set last, once the set's size and its count have both matched the meta.
Status SegmentReader::open_deletes(const Segment& segment) {
  const SegmentMeta& meta = segment.meta();
  max_doc_ = meta.max_doc();
  num_docs_ = meta.max_doc();
  delete_opstamp_ = meta.delete_opstamp();
  // Declared deletes are read whatever their count: a count damaged down to
  // 0 must not bring deleted documents back.
  if (meta.deletes()) {
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& file, segment.open_read(SegmentComponent::Delete));
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& bytes, file.read_bytes());
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& alive, AliveBitSet::open(std::move(bytes)));
    // A set of another size would answer for documents that do not exist
    // and call real ones deleted.
    if (alive.max_value() != meta.max_doc()) {
      return std::unexpected(SorbixError::data_corruption(DataCorruption::in_file(
          meta.relative_path(SegmentComponent::Delete),
          fmt::format("the delete file covers {} documents, the segment has {}", alive.max_value(), meta.max_doc()))));
    }
    num_docs_ = static_cast<std::uint32_t>(alive.num_alive_docs());
    // With a max_doc of 100 and 97 bits set, the file deletes 3 documents, and the meta must say 3
    // as well.
    if (meta.max_doc() - num_docs_ != meta.num_deleted_docs()) {
      return std::unexpected(SorbixError::data_corruption(DataCorruption::in_file(
          meta.relative_path(SegmentComponent::Delete),
          fmt::format("the delete file deletes {} documents, meta.json says {}", meta.max_doc() - num_docs_,
                      meta.num_deleted_docs()))));
    }
    alive_ = std::make_shared<const AliveBitSet>(std::move(alive));
  }
  return {};
}

Result<std::shared_ptr<const postings::InvertedIndexReader>> SegmentReader::inverted_index(schema::Field field) const {
  {
    // The lock is dropped before the files are opened, so a slow opening doesn't hold up requests
    // for other fields. Two threads may then both miss and build the same field: the later insert
    // replaces the earlier one, and both results stay valid through their shared pointers.
    std::shared_lock lock(cache_->mutex);
    if (auto it = cache_->readers.find(field.field_id()); it != cache_->readers.end()) return it->second;
  }
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const std::optional<schema::IndexRecordOption> option = entry.field_type().index_record_option();
  if (!option) LOG_WARN(kLogTarget, "Field {} does not seem indexed.", debug_quote(entry.name()));

  const auto postings = postings_composite_->open_read(field.field_id());
  // A field without postings or not indexed gives an empty reader, not an error. It isn't cached,
  // so the warning above comes back with each request for a field that is not indexed.
  if (!postings || !option) {
    return std::make_shared<const postings::InvertedIndexReader>(
        postings::InvertedIndexReader::empty(option.value_or(schema::IndexRecordOption::Basic)));
  }
  // From here on the field has postings, so a missing term dictionary or positions slice counts as
  // damage, not as an empty field.
  const auto terms = termdict_composite_->open_read(field.field_id());
  if (!terms) {
    return std::unexpected(SorbixError::data_corruption_comment(fmt::format(
        "Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?",
        debug_quote(entry.name()))));
  }
  const auto positions = positions_composite_->open_read(field.field_id());
  if (!positions) {
    return std::unexpected(SorbixError::data_corruption_comment(fmt::format(
        "Failed to open field {}'s positions in the composite file. Has the schema been modified?",
        debug_quote(entry.name()))));
  }
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& dictionary, termdict::TermDictionary::open(*terms));
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& reader,
      postings::InvertedIndexReader::open(std::move(dictionary), *postings, *positions, *option));
  auto shared = std::make_shared<const postings::InvertedIndexReader>(std::move(reader));
  std::unique_lock lock(cache_->mutex);
  cache_->readers.insert_or_assign(field.field_id(), shared);
  return shared;
}

Result<fieldnorm::FieldNormReader> SegmentReader::get_fieldnorms_reader(schema::Field field) const {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& reader, fieldnorm_readers_.get_field(field));
  // A field that has no norms is a schema error, kept apart from the I/O error of norms that fail
  // to open.
  if (!reader.has_value()) {
    return std::unexpected(SorbixError::schema_error(fmt::format(
        "Field norm not found for field {}. Was the field set to record norm during indexing?",
        debug_quote(schema_.get_field_entry(field).name()))));
  }
  return std::move(*reader);
}

}  // namespace sorbix::index
