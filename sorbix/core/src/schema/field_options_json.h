#pragma once
// JSON forms of the field options records (the "options" object of each
// schema entry in meta.json).
//
// Writing: keys in declaration order; keys left out only where the reading
// default equals the value (TextOptions "indexing" when absent and "coerce"
// when false; NumericOptions "coerce" when false). Every written record
// reads back equal.
//
// Reading, from the parsed tree of meta.json: an object by keys (any order,
// an unknown key refused with "unknown field `k`, expected ..." (see
// strict_record.h), a repeated known key is "duplicate field `k`", the first
// absent required key "missing field `k`") or an array of the values in
// declaration order. Errors carry the position of the offending node. Record
// names in the texts: TextOptions, TextFieldIndexing, NumericOptionsDeser,
// DateOptions, FacetOptions, BytesOptionsDeser, JsonObjectOptions,
// IpAddrOptions. The tokenizer names are not checked against any registry
// here.

#include "sorbix/json/decode.h"
#include "sorbix/json/document.h"
#include "sorbix/json/value.h"
#include "sorbix/schema/field_options.h"

namespace sorbix::schema {

json::Value to_json(const TextFieldIndexing& options);
json::Value to_json(const FastFieldTextOptions& options);
json::Value to_json(const TextOptions& options);
json::Value to_json(const NumericOptions& options);
json::Value to_json(const DateOptions& options);
json::Value to_json(const FacetOptions& options);
json::Value to_json(const BytesOptions& options);
json::Value to_json(const JsonObjectOptions& options);
json::Value to_json(const IpAddrOptions& options);

// Found by argument-dependent lookup, so the records can be fields of other
// json::NodeRecord readers.
json::Status decode(json::Node value, IndexRecordOption& out);
json::Status decode(json::Node value, TextFieldIndexing& out);
json::Status decode(json::Node value, FastFieldTextOptions& out);
json::Status decode(json::Node value, TextOptions& out);
json::Status decode(json::Node value, NumericOptions& out);
json::Status decode(json::Node value, DateOptions& out);
json::Status decode(json::Node value, FacetOptions& out);
json::Status decode(json::Node value, BytesOptions& out);
json::Status decode(json::Node value, JsonObjectOptions& out);
json::Status decode(json::Node value, IpAddrOptions& out);

}  // namespace sorbix::schema
