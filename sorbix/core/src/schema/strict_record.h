#pragma once
// The record reader of meta.json, for every level of it: the index settings,
// the segments, the schema's entries and their options.
//
// meta.json is only ever written by the engine, with every key it reads: a
// key it does not know is a damaged name, never a setting to skip. Skipping
// it would read the record with a default the index was not written with (a
// renamed "deletes" brings deleted documents back, a renamed "stored" or
// "record" reads a field as it was not indexed). So the records refuse it,
// and the error names where the key stands in the file.

#include <string_view>

#include "sorbix/json/decode.h"

namespace sorbix::schema {

inline json::NodeRecord strict_record(std::string_view name,
                                      json::ExtraElements extra = json::ExtraElements::FewerElementsInArray) {
  return json::NodeRecord(name, extra, json::UnknownKeys::Reject);
}

}  // namespace sorbix::schema
