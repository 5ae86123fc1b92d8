// A writer that keeps document order: runs added with add_documents on
// several workers, cut into segments by the budget, committed at various
// points, merged in the background and thinned by deletes, always read back
// in the order they were added.

#include <algorithm>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sorbix/index/segment_id.h"
#include "writer_fixture.h"

namespace sorbix::indexer {
namespace {

using testing::WriterIndex;

// The ids of the live documents of the last commit, in address order (the
// segments as meta.json lists them, then doc ids), through a new handle.
std::vector<std::string> ids_in_address_order(const std::filesystem::path& path, std::size_t* segments = nullptr) {
  std::vector<std::string> ids;
  auto index = Index::open_in_dir(path);
  EXPECT_TRUE(index.has_value());
  if (!index) return ids;
  auto metas = index->load_metas();
  EXPECT_TRUE(metas.has_value());
  if (!metas) return ids;
  if (segments != nullptr) *segments = metas->segments.size();
  const schema::Field id = *index->schema().get_field("id");
  for (const SegmentMeta& meta : metas->segments) {
    auto reader = SegmentReader::open(index->segment(meta));
    EXPECT_TRUE(reader.has_value());
    if (!reader) continue;
    auto store = store::StoreReader::open(reader->store_file(), 4);
    EXPECT_TRUE(store.has_value());
    if (!store) continue;
    for (index::DocId doc : reader->doc_ids_alive()) {
      auto stored = store->get(doc);
      EXPECT_TRUE(stored.has_value());
      if (!stored) continue;
      for (const auto& fv : *stored) {
        if (fv.field == id) ids.push_back(*fv.value.as_str());
      }
    }
  }
  return ids;
}

// A run through either add_documents: the writer summing its heap bytes, or
// the caller stating the sum it already has.
enum class RunBytes { Counted, Stated };

Result<Opstamp> add_run(IndexWriter& w, std::vector<schema::Document> run, RunBytes bytes) {
  if (bytes == RunBytes::Counted) return w.add_documents(std::move(run));
  std::size_t sum = 0;
  for (const schema::Document& doc : run) sum += doc.heap_bytes();
  return w.add_documents(std::move(run), sum);
}

TEST(SegmentIdOrder, KeyLeadsTheComparison) {
  for (std::uint64_t key : {0ULL, 1ULL, 255ULL, 256ULL, 0x0123456789abcdefULL, ~0ULL}) {
    EXPECT_EQ(SegmentId::ordered(key).order_key(), key);
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_LT(SegmentId::ordered(255), SegmentId::ordered(256));
    EXPECT_LT(SegmentId::ordered(41), SegmentId::ordered(0x100000000ULL));
  }
}

// Several rounds of runs of random sizes on four workers with a commit after
// each round (enough small segments for merges of committed runs), some
// single adds and a group delete; the survivors come back in add order.
TEST(OrderedWriter, RunsComeBackInAddOrderThroughCommitsMergesAndDeletes) {
  WriterIndex t;
  std::vector<std::string> expected;
  std::size_t runs = 0;
  {
    IndexWriter w = t.writer(4);
    w.preserve_document_order();
    std::mt19937_64 rng(7);
    std::uint64_t next = 0;
    for (int round = 0; round < 6; ++round) {
      for (int r = 0; r < 12; ++r) {
        std::vector<schema::Document> run;
        const std::uint64_t n = 1 + rng() % 40;
        for (std::uint64_t k = 0; k < n; ++k, ++next) {
          run.push_back(testing::writer_doc(t.fields, next, next % 5));
          expected.push_back("d" + std::to_string(next));
        }
        ASSERT_TRUE(w.add_documents(std::move(run)).has_value());
        ++runs;
      }
      ASSERT_TRUE(w.commit().has_value());
    }
    // Group 3 goes; what was added after the delete stays.
    w.delete_term(testing::group_term(t.fields, 3));
    std::erase_if(expected, [](const std::string& id) { return std::stoull(id.substr(1)) % 5 == 3; });
    std::vector<schema::Document> tail;
    for (std::uint64_t k = 0; k < 30; ++k, ++next) {
      tail.push_back(testing::writer_doc(t.fields, next, 3));
      expected.push_back("d" + std::to_string(next));
    }
    ASSERT_TRUE(w.add_documents(std::move(tail)).has_value());
    ASSERT_TRUE(w.commit().has_value());
  }  // the writer ends its started merges before it goes
  std::size_t segments = 0;
  EXPECT_EQ(ids_in_address_order(t.dir.path(), &segments), expected);
  EXPECT_LT(segments, runs) << "committed runs were merged";
}

// A run larger than a worker's budget continues in further segments (about
// ten here), which the commit then merges back, in order; no document is
// lost or moved.
TEST(OrderedWriter, RunLargerThanTheBudgetSpansSegmentsInOrder) {
  WriterIndex t;
  std::vector<std::string> expected;
  {
    IndexWriter w = t.writer(2);
    w.preserve_document_order();
    std::mt19937_64 rng(5);
    std::vector<schema::Document> run;
    for (std::uint64_t id = 0; id < 1500; ++id) {
      schema::Document doc = testing::writer_doc(t.fields, id, 0);
      std::string body;
      for (int k = 0; k < 300; ++k) body += "w" + std::to_string(rng() % 1'000'000) + " ";
      doc.add_text(t.fields.body, body);
      run.push_back(std::move(doc));
      expected.push_back("d" + std::to_string(id));
    }
    ASSERT_TRUE(w.add_documents(std::move(run)).has_value());
    ASSERT_TRUE(w.commit().has_value());
  }
  EXPECT_EQ(ids_in_address_order(t.dir.path()), expected);
}

// Runs that each hold more than may wait in the channel (a quarter of the
// budget in documents) are still let in, one waiting at a time, and come
// back whole and in order.
TEST(OrderedWriter, RunsLargerThanWhatMayWaitAreLetInOneAtATime) {
  for (RunBytes how : {RunBytes::Counted, RunBytes::Stated}) {
    SCOPED_TRACE(how == RunBytes::Counted ? "counted" : "stated");
    WriterIndex t;
    std::vector<std::string> expected;
    {
      IndexWriter w = t.writer(1);
      w.preserve_document_order();
      const std::string note(8 * 1024, 'n');  // stored only: costs memory, not indexing
      std::uint64_t next = 0;
      for (int r = 0; r < 4; ++r) {
        std::vector<schema::Document> run;
        std::size_t bytes = 0;
        while (bytes <= testing::kWriterBudget / 4) {
          schema::Document doc = testing::writer_doc(t.fields, next, 0);
          doc.add_text(t.fields.note, note);
          bytes += doc.heap_bytes();
          run.push_back(std::move(doc));
          expected.push_back("d" + std::to_string(next++));
        }
        ASSERT_TRUE(add_run(w, std::move(run), how).has_value());
      }
      ASSERT_TRUE(w.commit().has_value());
    }
    EXPECT_EQ(ids_in_address_order(t.dir.path()), expected);
  }
}

// A stated sum spares the writer the count, not the checks.
TEST(OrderedWriter, BadDocumentRefusesTheWholeRun) {
  for (RunBytes how : {RunBytes::Counted, RunBytes::Stated}) {
    SCOPED_TRACE(how == RunBytes::Counted ? "counted" : "stated");
    WriterIndex t;
    IndexWriter w = t.writer(2);
    w.preserve_document_order();
    std::vector<schema::Document> run;
    run.push_back(testing::writer_doc(t.fields, 0, 0));
    schema::Document bad = testing::writer_doc(t.fields, 1, 0);
    bad.add_text(schema::Field(99), "x");  // a field the schema lacks
    run.push_back(std::move(bad));
    EXPECT_FALSE(add_run(w, std::move(run), how).has_value());
    // Nothing was stamped for it.
    EXPECT_EQ(*add_run(w, {testing::writer_doc(t.fields, 1, 0)}, how), 0U);
    EXPECT_EQ(*add_run(w, {}, how), 1U);
  }
}

// How a run made by its worker fails at its last piece, if it does.
enum class PieceFailure { None, Error, OutOfMemory, Thrown };

// Documents of a run made by its worker: pieces of the given sizes (0: a
// piece that gave nothing), each document made only when the worker asks.
class PieceSource final : public DocumentSource {
 public:
  PieceSource(const testing::WriterFields& fields, std::vector<std::size_t> pieces, std::uint64_t first_id,
              std::uint64_t group, std::size_t body_words = 0, PieceFailure failure = PieceFailure::None)
      : fields_(fields),
        pieces_(std::move(pieces)),
        next_id_(first_id),
        group_(group),
        body_words_(body_words),
        failure_(failure) {}
  Result<bool> next(std::vector<schema::Document>& out) override {
    if (piece_ + 1 == pieces_.size()) {
      switch (failure_) {
        case PieceFailure::None:
          break;
        case PieceFailure::Error:
          return std::unexpected(SorbixError::error_in_thread("no piece for you"));
        case PieceFailure::OutOfMemory:
          throw std::bad_alloc();
        case PieceFailure::Thrown:
          throw std::runtime_error("a piece too far");
      }
    }
    if (piece_ == pieces_.size()) return false;
    for (std::size_t k = 0; k < pieces_[piece_]; ++k) {
      schema::Document doc = testing::writer_doc(fields_, next_id_, group_);
      std::string body;
      for (std::size_t w = 0; w < body_words_; ++w) body += "w" + std::to_string(next_id_ * 7919 + w * 104729) + " ";
      if (!body.empty()) doc.add_text(fields_.body, body);
      out.push_back(std::move(doc));
      ++next_id_;
    }
    ++piece_;
    return true;
  }

 private:
  testing::WriterFields fields_;
  std::vector<std::size_t> pieces_;
  std::size_t piece_ = 0;
  std::uint64_t next_id_;
  std::uint64_t group_;
  std::size_t body_words_;
  PieceFailure failure_;
};

// A run whose worker fails while making it, by an error or by an exception,
// fails the commit with what went wrong, not only that a worker failed.
TEST(OrderedWriter, WhatStopsARunMadeByItsWorkerIsTheCommitsError) {
  const struct {
    const char* name;
    PieceFailure failure;
    const char* said;
  } cases[] = {
      {"an error", PieceFailure::Error, "An error occurred in a thread: 'no piece for you'"},
      {"no memory", PieceFailure::OutOfMemory,
       "An error occurred in a thread: 'An indexing worker thread failed: out of memory'"},
      {"another exception", PieceFailure::Thrown,
       "An error occurred in a thread: 'An indexing worker thread failed: a piece too far'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterIndex t;
    IndexWriter w = t.writer(1);
    w.preserve_document_order();
    const std::vector<std::size_t> pieces{3, 4};
    ASSERT_TRUE(
        w.add_document_source(std::make_shared<PieceSource>(t.fields, pieces, 0, 0, 0, c.failure), 2).has_value());
    auto committed = w.commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().display(), c.said);
  }
}

// Runs made by their workers, between runs of add_documents, on four
// workers: read back in the order they were queued, through commits and
// merges. A delete applies to the runs queued before it, whenever their
// workers make the documents, and not to those queued after it.
TEST(OrderedWriter, RunsMadeByTheirWorkersStandWhereTheyWereQueued) {
  WriterIndex t;
  std::vector<std::pair<std::string, std::uint64_t>> queued;  // id, group
  std::size_t runs = 0;
  {
    IndexWriter w = t.writer(4);
    w.preserve_document_order();
    std::mt19937_64 rng(11);
    std::uint64_t next = 0;
    auto queue_made_run = [&](std::uint64_t group) {
      std::vector<std::size_t> pieces;
      const std::size_t n = 1 + rng() % 6;
      std::size_t docs = 0;
      for (std::size_t p = 0; p < n; ++p) {
        pieces.push_back(rng() % 4 == 0 ? 0 : 1 + rng() % 20);
        docs += pieces.back();
      }
      ASSERT_TRUE(w.add_document_source(std::make_shared<PieceSource>(t.fields, pieces, next, group), 2).has_value());
      for (std::size_t k = 0; k < docs; ++k) queued.emplace_back("d" + std::to_string(next++), group);
      ++runs;
    };
    auto queue_added_run = [&](std::uint64_t group) {
      std::vector<schema::Document> run;
      const std::uint64_t n = 1 + rng() % 30;
      for (std::uint64_t k = 0; k < n; ++k, ++next) {
        run.push_back(testing::writer_doc(t.fields, next, group));
        queued.emplace_back("d" + std::to_string(next), group);
      }
      ASSERT_TRUE(w.add_documents(std::move(run)).has_value());
      ++runs;
    };
    for (int round = 0; round < 5; ++round) {
      for (int r = 0; r < 10; ++r) {
        const std::uint64_t group = r % 2 == 0 ? 3 : 1;
        if (r % 3 == 1) {
          queue_added_run(group);
        } else {
          queue_made_run(group);
        }
      }
      if (round == 3) {
        // Queued right away, most of the round's runs are not made yet.
        w.delete_term(testing::group_term(t.fields, 3));
        std::erase_if(queued, [](const auto& doc) { return doc.second == 3; });
      }
      ASSERT_TRUE(w.commit().has_value());
    }
  }
  std::vector<std::string> expected;
  for (const auto& doc : queued) expected.push_back(doc.first);
  std::size_t segments = 0;
  EXPECT_EQ(ids_in_address_order(t.dir.path(), &segments), expected);
  EXPECT_LT(segments, runs) << "committed runs were merged";
}

// A run made by its worker that outgrows the budget continues in further
// segments under the keys it reserved, ahead of the run queued after it.
TEST(OrderedWriter, RunMadeByItsWorkerSpansSegmentsInOrder) {
  WriterIndex t;
  std::vector<std::string> expected;
  {
    IndexWriter w = t.writer(2);
    w.preserve_document_order();
    const std::vector<std::size_t> pieces(15, 100);
    ASSERT_TRUE(w.add_document_source(std::make_shared<PieceSource>(t.fields, pieces, 0, 0, 300), 64).has_value());
    for (std::uint64_t id = 0; id < 1500; ++id) expected.push_back("d" + std::to_string(id));
    std::vector<schema::Document> tail;
    for (std::uint64_t id = 1500; id < 1510; ++id) {
      tail.push_back(testing::writer_doc(t.fields, id, 0));
      expected.push_back("d" + std::to_string(id));
    }
    ASSERT_TRUE(w.add_documents(std::move(tail)).has_value());
    ASSERT_TRUE(w.commit().has_value());
  }
  EXPECT_EQ(ids_in_address_order(t.dir.path()), expected);
}

}  // namespace
}  // namespace sorbix::indexer
