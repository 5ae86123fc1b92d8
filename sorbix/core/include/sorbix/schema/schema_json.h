#pragma once
// The JSON form of a schema, the "schema" value of meta.json: an array with
// one object per field in Field order, each {"name": ..., "type": <tag>,
// "options": {...}} (type tags "text", "u64", "i64", "f64", "bool", "date",
// "facet", "bytes", "json_object", "ip_addr"; options as in
// field_options_json.h). A schema read back is the schema that was written.

#include <expected>

#include "sorbix/json/decode.h"
#include "sorbix/json/document.h"
#include "sorbix/json/value.h"
#include "sorbix/schema/schema.h"

namespace sorbix::schema {

json::Value to_json(const FieldEntry& entry);
json::Value to_json(const Schema& schema);

// One entry object. Keys in any order, any key other than the three refused
// ("unknown field `k`, expected ..."); "name" must be a string and is taken
// as it stands (no name check); "type" is a tag string or a single-key map
// {"text": null}; "options" is read once the type is known. Faults of the
// name (and unknown keys) are reported before those of the type and options,
// wherever they stand in the object. Errors carry the position of the
// offending node.
std::expected<FieldEntry, json::Error> field_entry_from_json(json::Node value);

// The whole array. A name that occurs twice is a reading error ("Field
// already exists in schema {}", at the end of the second entry): damaged file
// content never stops the program.
std::expected<Schema, json::Error> schema_from_json(json::Node value);

// The same readers for an owned value; their errors carry no position.
std::expected<FieldEntry, json::Error> field_entry_from_json(const json::Value& value);
std::expected<Schema, json::Error> schema_from_json(const json::Value& value);

// For json::Record readers of enclosing records.
json::Status decode(const json::Value& value, Schema& out);

}  // namespace sorbix::schema
