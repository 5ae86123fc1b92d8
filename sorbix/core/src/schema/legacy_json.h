#pragma once
// Pieces of the stored-document reader shared with the reader of the legacy
// JSON object encoding (code 8).

#include <cstddef>
#include <expected>

#include "sorbix/common/binary.h"
#include "sorbix/common/error.h"
#include "sorbix/schema/value.h"

namespace sorbix::schema {

// Reads an object body (VInt 2m, then m key/value pairs) into an Object value.
std::expected<OwnedValue, DeserializeError> read_object_entries(ByteCursor& cursor, std::size_t depth);

// Reads one JSON object text from the front of the cursor (up to and
// including its closing brace) and returns it as an Object value, converted
// as OwnedValue::from_json_value does and passed once through the stored
// form, so dates come back at whole microseconds.
std::expected<OwnedValue, DeserializeError> read_legacy_json_object(ByteCursor& cursor, std::size_t depth);

}  // namespace sorbix::schema
