/*
 * Collects one fieldnorm byte per document for each recording field and writes the buffers as
 * parts of a composite file. The order of calls is for_schema, record with ascending documents,
 * fill_up_to_max_doc, then serialize, which takes over the serializer and closes it. The position
 * in a buffer is the document id, so padding is what keeps the bytes aligned.
 */
#include "fieldnorm/fieldnorm_writer.h"

#include "sorbix/common/assert.h"
#include "sorbix/fieldnorm/fieldnorm_code.h"

namespace sorbix::fieldnorm {

io::Status FieldNormsSerializer::serialize_field(schema::Field field, std::span<const std::uint8_t> fieldnorm_ids) {
  io::CountingWriter& out = composite_.for_field(field.field_id());
  if (auto s = out.write_all(fieldnorm_ids); !s) return s;
  return out.flush();
}

io::Status FieldNormsSerializer::close() && { return std::move(composite_).close(); }

FieldNormsWriter FieldNormsWriter::for_schema(const schema::Schema& schema) {
  FieldNormsWriter w;
  w.buffers_.resize(schema.num_fields());
  w.has_buffer_.resize(schema.num_fields(), false);
  std::size_t f = 0;
  for (const schema::FieldEntry& entry : schema.fields()) {
    if (entry.is_indexed() && entry.has_fieldnorms()) {
      w.has_buffer_[f] = true;
      w.buffers_[f].reserve(1000);
    }
    ++f;
  }
  return w;
}

std::vector<schema::Field> FieldNormsWriter::fields() const {
  std::vector<schema::Field> out;
  for (std::uint32_t f = 0; f < has_buffer_.size(); ++f) {
    if (has_buffer_[f]) out.emplace_back(f);
  }
  return out;
}

// The assert works because a buffer's size is one past its last recorded document. With 2 bytes
// held, recording document 5 pads to 5 bytes and appends the sixth; recording 5 again finds size 6
// and stops.
void FieldNormsWriter::record(std::uint32_t doc, schema::Field field, std::uint32_t fieldnorm) {
  const std::uint32_t f = field.field_id();
  if (f >= buffers_.size() || !has_buffer_[f]) return;
  std::vector<std::uint8_t>& buffer = buffers_[f];
  SORBIX_ASSERT(buffer.size() <= doc, "Cannot register a given fieldnorm twice");
  buffer.resize(doc, 0);
  buffer.push_back(fieldnorm_to_id(fieldnorm));
}

// Needed before serialize, since documents after a field's last record have no byte yet. The
// resize would also cut a longer buffer, so max_doc must cover every recorded document.
void FieldNormsWriter::fill_up_to_max_doc(std::uint32_t max_doc) {
  for (std::size_t f = 0; f < buffers_.size(); ++f) {
    if (has_buffer_[f]) buffers_[f].resize(max_doc, 0);
  }
}

io::Status FieldNormsWriter::serialize(FieldNormsSerializer serializer,
                                       std::optional<std::span<const std::uint32_t>> new_to_old) const {
  // One scratch buffer serves all fields; bytes may point into it, so it has to outlive the
  // serialize_field call.
  std::vector<std::uint8_t> remapped;
  for (std::uint32_t f = 0; f < buffers_.size(); ++f) {
    if (!has_buffer_[f]) continue;
    const std::vector<std::uint8_t>& buffer = buffers_[f];
    std::span<const std::uint8_t> bytes = buffer;
    if (new_to_old) {
      SORBIX_ASSERT(new_to_old->size() == buffer.size(), "a doc-id mapping that does not cover the segment");
      remapped.resize(buffer.size());
      for (std::size_t j = 0; j < remapped.size(); ++j) {
        const std::uint32_t old = (*new_to_old)[j];
        SORBIX_ASSERT(old < buffer.size(), "a doc-id mapping entry outside the segment");
        // With new_to_old = [2, 0, 1], old bytes [a, b, c] are written as [c, a, b].
        remapped[j] = buffer[old];
      }
      bytes = remapped;
    }
    if (auto s = serializer.serialize_field(schema::Field(f), bytes); !s) return s;
  }
  return std::move(serializer).close();
}

std::uint64_t FieldNormsWriter::mem_usage() const noexcept {
  std::uint64_t total = 0;
  for (const auto& b : buffers_) total += b.capacity();
  return total;
}

}  // namespace sorbix::fieldnorm
