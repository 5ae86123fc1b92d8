#pragma once

// Recording fieldnorms while a segment is built and writing its FieldNorms
// file. A field records them when it is indexed and has fieldnorms; it then
// keeps one byte per document, and a document that recorded nothing for it
// gets id 0 (padding happens lazily, at the next record and at
// fill_up_to_max_doc).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/io_error.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/schema.h"

namespace sorbix::fieldnorm {

// The FieldNorms composite file being written: one part per field.
class FieldNormsSerializer {
 public:
  explicit FieldNormsSerializer(directory::CompositeWrite composite) : composite_(std::move(composite)) {}

  // Writes the field's part (field, 0) at the current offset and flushes.
  // A second part for one field is a caller bug.
  io::Status serialize_field(schema::Field field, std::span<const std::uint8_t> fieldnorm_ids);
  // The table of parts and the footer.
  io::Status close() &&;

 private:
  directory::CompositeWrite composite_;
};

class FieldNormsWriter {
 public:
  static FieldNormsWriter for_schema(const schema::Schema& schema);

  // The fields that keep a buffer, in field order.
  std::vector<schema::Field> fields() const;

  // At most once per field and document, documents in ascending order (a
  // second record for one pair stops the program). Fields without a buffer
  // and fields outside the schema are ignored.
  void record(std::uint32_t doc, schema::Field field, std::uint32_t fieldnorm);
  // Every buffer gets exactly max_doc bytes.
  void fill_up_to_max_doc(std::uint32_t max_doc);
  // Writes every buffer in field order, then closes the file. With
  // new_to_old (one entry per document, each document once), byte j of a
  // part is the byte of old document new_to_old[j].
  io::Status serialize(FieldNormsSerializer serializer,
                       std::optional<std::span<const std::uint32_t>> new_to_old) const;

  // Bytes reserved by the buffers.
  std::uint64_t mem_usage() const noexcept;

 private:
  // One entry per schema field; has_buffer_[f] says whether field f records.
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<bool> has_buffer_;
};

}  // namespace sorbix::fieldnorm
