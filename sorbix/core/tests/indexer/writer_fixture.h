#pragma once
// An index for the index-writer tests: documents with a unique "id", a
// "group" that deletes target, a tokenized "body", and a stored-only "note".
// live_ids() reads back what the last commit holds, through a fresh handle on
// the folder, as a new process would.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory/temp_dir.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/store/store_reader.h"

namespace sorbix::indexer::testing {

inline constexpr std::size_t kWriterBudget = 15'000'000;

struct WriterFields {
  schema::Field id{0};
  schema::Field group{1};
  schema::Field body{2};
  schema::Field note{3};
};

inline schema::Schema writer_schema(WriterFields* fields = nullptr, const char* body_tokenizer = "default") {
  schema::SchemaBuilder builder;
  schema::TextOptions raw;
  raw.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::Basic, true, "raw"};
  raw.stored = true;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::WithFreqsAndPositions, true, body_tokenizer};
  text.stored = true;
  schema::TextOptions stored_only;
  stored_only.stored = true;
  WriterFields f{builder.add_text_field("id", raw), builder.add_text_field("group", raw),
                 builder.add_text_field("body", text), builder.add_text_field("note", stored_only)};
  if (fields != nullptr) *fields = f;
  return std::move(builder).build();
}

inline schema::Document writer_doc(const WriterFields& f, std::uint64_t id, std::uint64_t group) {
  schema::Document doc;
  doc.add_text(f.id, "d" + std::to_string(id));
  doc.add_text(f.group, "g" + std::to_string(group));
  doc.add_text(f.body, "message number " + std::to_string(id) + " in group " + std::to_string(group));
  doc.add_text(f.note, "n");
  return doc;
}

inline schema::Term group_term(const WriterFields& f, std::uint64_t group) {
  return schema::Term::from_field_text(f.group, "g" + std::to_string(group));
}

// The ids of the live documents of the last commit, read through a new
// handle on the folder. Fails the test on any read error. A writer whose
// merges still run may put a merged segment in place of those that
// meta.json named and delete their files between the read of meta.json and
// the opening of its segments: then meta.json is read again.
inline std::multiset<std::string> live_ids(const std::filesystem::path& path) {
  std::multiset<std::string> ids;
  auto index = Index::open_in_dir(path);
  EXPECT_TRUE(index.has_value()) << index.error().display();
  if (!index) return ids;
  std::vector<std::pair<SegmentMeta, SegmentReader>> segments;
  for (int attempt = 0;; ++attempt) {
    auto metas = index->load_metas();
    EXPECT_TRUE(metas.has_value());
    if (!metas) return ids;
    segments.clear();
    bool replaced = false;
    for (const SegmentMeta& meta : metas->segments) {
      auto reader = SegmentReader::open(index->segment(meta));
      if (!reader && attempt < 100 && reader.error().display().find("FileDoesNotExist") != std::string::npos) {
        replaced = true;
        break;
      }
      EXPECT_TRUE(reader.has_value()) << reader.error().display();
      if (reader) segments.emplace_back(meta, std::move(*reader));
    }
    if (!replaced) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const schema::Field id = *index->schema().get_field("id");
  for (const auto& [meta, reader] : segments) {
    EXPECT_EQ(reader.num_docs(), meta.num_docs());
    auto store = store::StoreReader::open(reader.store_file(), 4);
    EXPECT_TRUE(store.has_value());
    if (!store) continue;
    for (index::DocId doc : reader.doc_ids_alive()) {
      auto stored = store->get(doc);
      EXPECT_TRUE(stored.has_value());
      if (!stored) continue;
      for (const auto& fv : *stored) {
        if (fv.field == id) ids.insert(*fv.value.as_str());
      }
    }
  }
  return ids;
}

struct WriterIndex {
  directory::testing::TempDir dir;
  WriterFields fields;
  std::optional<Index> index;

  explicit WriterIndex(const char* body_tokenizer = "default") {
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto created =
        IndexBuilder().schema(writer_schema(&fields, body_tokenizer)).settings(settings).create_in_dir(dir.path());
    EXPECT_TRUE(created.has_value()) << created.error().display();
    index.emplace(std::move(*created));
  }

  IndexWriter writer(std::size_t threads = 1) {
    auto w = index->writer_with_num_threads(threads, kWriterBudget * threads);
    EXPECT_TRUE(w.has_value()) << w.error().display();
    return std::move(*w);
  }
};

}  // namespace sorbix::indexer::testing
