#pragma once
// Shared fixtures of the index tests: the one-field schema used throughout.

#include "sorbix/schema/schema.h"

namespace sorbix::index::testing {

// "title": indexed with positions by the default tokenizer, stored, not fast.
inline schema::Schema title_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions options;
  options.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::WithFreqsAndPositions, true, "default"};
  options.stored = true;
  builder.add_text_field("title", options);
  return std::move(builder).build();
}

}  // namespace sorbix::index::testing
