#pragma once
// An index in a temporary folder, and helpers that write one segment with
// the segment writer and open it again with the segment reader.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../directory/temp_dir.h"
#include "indexer/segment_writer.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/postings/inverted_index_reader.h"
#include "sorbix/store/store_reader.h"

namespace sorbix::indexer::testing {

using schema::Document;
using schema::Field;
using schema::IndexRecordOption;
using schema::OwnedValue;

inline constexpr std::uint64_t kBudget = 20'000'000;

// Text indexed by the default tokenizer with fieldnorms.
inline schema::TextOptions text_options(IndexRecordOption record, bool stored) {
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{record, true, "default"};
  o.stored = stored;
  return o;
}

// Numeric options with the given flags.
inline schema::NumericOptions numeric_options(bool indexed, bool fieldnorms, bool fast, bool stored) {
  schema::NumericOptions n;
  n.indexed = indexed;
  n.fieldnorms = fieldnorms;
  n.fast = fast;
  n.stored = stored;
  return n;
}

struct TestIndex {
  directory::testing::TempDir dir;
  std::optional<Index> index;

  explicit TestIndex(schema::Schema schema, IndexSettings settings = {}) {
    settings.docstore_compress_dedicated_thread = false;
    auto created = IndexBuilder().schema(std::move(schema)).settings(settings).create_in_dir(dir.path());
    EXPECT_TRUE(created.has_value()) << created.error().display();
    index.emplace(std::move(*created));
  }

  // Writes the documents (opstamps 100, 101, ...) as one segment and opens it.
  struct Written {
    index::Segment segment;
    std::vector<Opstamp> opstamps;
  };
  Written write(const std::vector<schema::Document>& docs) {
    index::Segment segment = index->new_segment();
    auto writer = SegmentWriter::for_segment(kBudget, segment);
    EXPECT_TRUE(writer.has_value()) << writer.error().display();
    for (std::size_t i = 0; i < docs.size(); ++i) {
      auto added = writer->add_document(AddOperation{100 + i, docs[i]});
      EXPECT_TRUE(added.has_value()) << added.error().display();
    }
    const std::uint32_t max_doc = writer->max_doc();
    auto opstamps = std::move(*writer).finalize();
    EXPECT_TRUE(opstamps.has_value()) << opstamps.error().display();
    return {segment.with_max_doc(max_doc), std::move(*opstamps)};
  }
};

// Opens the segment and reads everything in it: every term with its
// postings and positions, the field norms, every stored document and every
// value of every fast-field column. Errors are fine, crashes and reads
// outside the bytes (ASan) are not: the damage tests run it on damaged files.
inline void read_everything(const SegmentReader& reader) {
  const schema::Schema& schema = reader.schema();
  for (std::uint32_t f = 0; f < schema.num_fields(); ++f) {
    (void)reader.get_fieldnorms_reader(Field(f));
    auto inverted = reader.inverted_index(Field(f));
    if (!inverted) continue;
    const auto option = (*inverted)->record_option();
    auto stream = (*inverted)->terms().stream();
    for (int guard = 0; guard < 10'000; ++guard) {
      auto more = stream.advance();
      if (!more || !*more) break;
      auto postings = (*inverted)->read_postings_from_terminfo(stream.value(), option);
      if (!postings) continue;
      std::vector<std::uint32_t> positions;
      for (int n = 0; n < 10'000 && postings->doc() != postings::TERMINATED; ++n) {
        if (!postings->positions(positions)) break;
        postings->advance();
      }
    }
  }
  for (std::uint32_t f = 0; f < schema.num_fields(); ++f) {
    auto handles = reader.fast_fields().dynamic_column_handles(schema.get_field_name(Field(f)));
    if (!handles) continue;
    for (const auto& handle : *handles) {
      (void)handle.open_column();
      auto column = handle.open();
      if (!column) continue;
      std::vector<std::uint64_t> values;
      for (std::uint32_t row = 0; row < column->num_rows() && row < 100'000; ++row) {
        values.clear();
        column->values_for_row(row, values);
      }
    }
  }
  auto store = store::StoreReader::open(reader.store_file(), 1);
  if (!store) return;
  for (std::uint32_t d = 0; d < reader.max_doc() + 1; ++d) (void)store->get(d);
}

inline void read_everything(const index::Segment& segment) {
  auto reader = SegmentReader::open(segment);
  if (reader) read_everything(*reader);
}

inline SegmentReader open_reader(const index::Segment& segment) {
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader.has_value()) << reader.error().display();
  return std::move(*reader);
}

// doc -> positions of one term.
using PostingsModel = std::map<std::uint32_t, std::vector<std::uint32_t>>;

// Every (doc, positions) of the term's value bytes in the field.
inline PostingsModel read_postings(const SegmentReader& reader, schema::Field field,
                                   std::span<const std::uint8_t> value, schema::IndexRecordOption option) {
  PostingsModel out;
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted.has_value());
  auto postings = (*inverted)->read_postings(value, option);
  EXPECT_TRUE(postings.has_value());
  if (!postings->has_value()) return out;
  auto& p = **postings;
  for (; p.doc() != postings::TERMINATED; p.advance()) {
    std::vector<std::uint32_t> positions;
    if (schema::has_positions(option)) {
      EXPECT_TRUE(p.positions(positions).has_value());
    }
    out[p.doc()] = positions;
  }
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every term key of the field, in dictionary order.
inline std::vector<std::string> term_keys(const SegmentReader& reader, schema::Field field) {
  std::vector<std::string> keys;
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted.has_value());
  auto stream = (*inverted)->terms().stream();
  while (true) {
    auto more = stream.advance();
    EXPECT_TRUE(more.has_value());
    if (!more.has_value() || !*more) break;
    keys.emplace_back(reinterpret_cast<const char*>(stream.key().data()), stream.key().size());
  }
  return keys;
}

// The stored form of a document: only its stored fields, in order.
inline schema::Document stored_part(const schema::Schema& schema, const schema::Document& doc) {
  schema::Document out;
  for (const auto& fv : doc) {
    if (schema.get_field_entry(fv.field).is_stored()) out.add_field_value(fv.field, fv.value);
  }
  return out;
}

}  // namespace sorbix::indexer::testing
