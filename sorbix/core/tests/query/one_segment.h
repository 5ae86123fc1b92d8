#pragma once
// One written segment over a schema, and the documents a query matches in it
// (scoring disabled), for the query tests that compare with a model.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "../indexer/segment_fixture.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/query.h"

namespace sorbix::query::testing {

struct OneSegment {
  schema::Schema schema;
  std::optional<indexer::testing::TestIndex> index;
  std::optional<index::SegmentReader> reader;

  void write(const std::vector<schema::Document>& docs) {
    index.emplace(schema);
    reader.emplace(indexer::testing::open_reader(index->write(docs).segment));
  }

  // The matching documents in order; every score must equal `expect_score`
  // when one is given.
  std::vector<DocId> run(const Query& query, Score boost = 1.0f,
                         std::optional<Score> expect_score = std::nullopt) const {
    auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
    EXPECT_TRUE(weight.has_value()) << query.debug() << ": " << weight.error().display();
    if (!weight) return {};
    auto scorer = (*weight)->scorer(*reader, boost);
    EXPECT_TRUE(scorer.has_value());
    if (!scorer) return {};
    std::vector<DocId> docs;
    for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) {
      if (expect_score) {
        EXPECT_EQ((*scorer)->score(), *expect_score);
      }
      docs.push_back(d);
    }
    return docs;
  }
};

}  // namespace sorbix::query::testing
