#pragma once

// Reading the fieldnorms of a segment: the FieldNorms composite file holds
// one part (field, 0) per field that records them, max_doc bytes, byte d the
// fieldnorm id of document d (docs/formats/segment.md).

#include <cstdint>
#include <memory>
#include <optional>

#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/fieldnorm/fieldnorm_code.h"
#include "sorbix/schema/field.h"

namespace sorbix::fieldnorm {

// The fieldnorm ids of one field of a segment: one byte per document, or one
// id for every document (how scoring treats a field without fieldnorms).
class FieldNormReader {
 public:
  explicit FieldNormReader(OwnedBytes ids)
      : ids_(std::move(ids)), num_docs_(static_cast<std::uint32_t>(ids_.size())) {}
  static FieldNormReader constant(std::uint32_t num_docs, std::uint8_t id) {
    FieldNormReader r(OwnedBytes::empty());
    r.num_docs_ = num_docs;
    r.constant_id_ = id;
    r.is_constant_ = true;
    return r;
  }

  std::uint32_t num_docs() const noexcept { return num_docs_; }

  // A document past the bytes reads as id 0, the shortest length, so a score
  // bound computed from it stays an upper bound and a damaged file never
  // makes a read go outside its bytes.
  std::uint8_t fieldnorm_id(std::uint32_t doc) const noexcept {
    if (is_constant_) return constant_id_;
    return doc < ids_.size() ? ids_.bytes()[doc] : 0;
  }
  std::uint32_t fieldnorm(std::uint32_t doc) const noexcept { return id_to_fieldnorm(fieldnorm_id(doc)); }
  static constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) noexcept { return fieldnorm::id_to_fieldnorm(id); }

 private:
  OwnedBytes ids_;
  std::uint32_t num_docs_;
  std::uint8_t constant_id_ = 0;
  bool is_constant_ = false;
};

// The FieldNorms file of one segment, shared by everyone who reads it.
class FieldNormReaders {
 public:
  explicit FieldNormReaders(std::shared_ptr<const directory::CompositeFile> file) : file_(std::move(file)) {}
  // No field has fieldnorms.
  static FieldNormReaders empty();

  // The field's bytes, read whole; none when the file has no part for it.
  io::Result<std::optional<FieldNormReader>> get_field(schema::Field field) const;

  const directory::CompositeFile& file() const noexcept { return *file_; }

 private:
  std::shared_ptr<const directory::CompositeFile> file_;
};

}  // namespace sorbix::fieldnorm
