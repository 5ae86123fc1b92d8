/*
 * Hands out the stored fieldnorm bytes of a field, looked up by field id as one part of a
 * composite file.
 */
#include "sorbix/fieldnorm/fieldnorm_reader.h"

#include "sorbix/common/try.h"

namespace sorbix::fieldnorm {

FieldNormReaders FieldNormReaders::empty() {
  return FieldNormReaders(std::make_shared<const directory::CompositeFile>(directory::CompositeFile::empty()));
}

io::Result<std::optional<FieldNormReader>> FieldNormReaders::get_field(schema::Field field) const {
  const auto part = file_->open_read(field.field_id());
  // A field without a part is a normal outcome, not an error; only a failed read gives one.
  if (!part) return std::optional<FieldNormReader>();
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, part->read_bytes());
  return std::optional<FieldNormReader>(FieldNormReader(std::move(bytes)));
}

}  // namespace sorbix::fieldnorm
