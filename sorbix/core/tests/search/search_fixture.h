#pragma once
// A small index in a temporary folder: segments written with the segment
// writer and committed by saving meta.json, for the searcher, collector and
// reader tests.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "indexer/deletes.h"
#include "indexer/segment_fixture.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/search/searcher.h"

namespace sorbix::search_testing {

using indexer::testing::TestIndex;
using schema::Field;
using query::DocId;
using query::TERMINATED;
using index::Opstamp;

// "body": text with positions and fieldnorms, stored; "tag": text recorded
// as documents only, not stored; "stored_only": stored, not indexed.
inline schema::Schema body_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", indexer::testing::text_options(schema::IndexRecordOption::WithFreqsAndPositions, true));
  builder.add_text_field("tag", indexer::testing::text_options(schema::IndexRecordOption::Basic, false));
  schema::TextOptions stored;
  stored.stored = true;
  builder.add_text_field("stored_only", stored);
  return std::move(builder).build();
}

inline constexpr Field kBody{0};
inline constexpr Field kTag{1};

inline schema::Document body_doc(std::string body, std::string tag = "") {
  schema::Document doc;
  doc.add_text(kBody, std::move(body));
  if (!tag.empty()) doc.add_text(kTag, std::move(tag));
  return doc;
}

struct SearchIndex {
  TestIndex test;
  std::vector<index::SegmentMeta> committed;
  Opstamp opstamp = 1000;

  explicit SearchIndex(schema::Schema schema = body_schema()) : test(std::move(schema)) {}

  index::Index& index() { return *test.index; }

  // Writes one segment of the documents; returns its meta (not committed).
  index::Segment write_segment(const std::vector<schema::Document>& docs) { return test.write(docs).segment; }

  // Writes and commits one segment per list, after the committed ones.
  void commit_segments(const std::vector<std::vector<schema::Document>>& segments) {
    for (const auto& docs : segments) committed.push_back(write_segment(docs).meta());
    save();
  }

  // Deletes the documents of the committed segment at `ord`.
  void delete_docs(std::size_t ord, std::initializer_list<std::uint32_t> docs) {
    const index::Segment segment = index().segment(committed[ord]);
    BitSet alive = BitSet::with_max_value_and_full(committed[ord].max_doc());
    for (auto d : docs) alive.remove(d);
    auto meta = indexer::write_delete_file(segment, alive, ++opstamp);
    ASSERT_TRUE(meta.has_value()) << meta.error().display();
    committed[ord] = *meta;
    save();
  }

  void save() {
    IndexMeta meta;
    meta.index_settings = index().settings();
    meta.segments = committed;
    meta.schema = index().schema();
    meta.opstamp = ++opstamp;
    auto saved = index().save_metas(meta);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }

  search::Searcher searcher() {
    auto reader = index().reader_builder().reload_policy(ReloadPolicy::Manual).build();
    EXPECT_TRUE(reader.has_value()) << reader.error().display();
    return reader->searcher();
  }
};

// Random documents over a small vocabulary whose words have very different
// frequencies ("w0" in most documents, "w30" in few), of random lengths.
inline std::vector<schema::Document> random_docs(std::mt19937& rng, std::size_t n) {
  std::vector<schema::Document> docs;
  for (std::size_t i = 0; i < n; ++i) {
    std::string body;
    const std::size_t len = 1 + rng() % 40;
    for (std::size_t k = 0; k < len; ++k) {
      std::uint32_t w = static_cast<std::uint32_t>(std::min<double>(31.0, std::abs(std::normal_distribution<double>(0, 8)(rng))));
      body += "w" + std::to_string(w) + " ";
    }
    docs.push_back(body_doc(body));
  }
  return docs;
}

inline schema::Term body_term(std::string_view text) { return schema::Term::from_field_text(kBody, text); }

}  // namespace sorbix::search_testing
