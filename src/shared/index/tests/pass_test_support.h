#pragma once
// What the tests of the passes share (index_update_test, startup_pass_test,
// pass_notices_test): a home holding the sample logs, the documents and the
// search results of an index, the log lines a pass wrote, and one log line
// to write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "sorbix/index/index.h"
#include "sorbix/reader/index_reader.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/log_capture.h"

namespace threadseek::pass_tests {
namespace fs = std::filesystem;

// A home folder holding a copy of the sample logs as the assistant's data
// folder; the cache folder is its ~/.cache/threadseek.
struct SampleHome : testing::TempHome {
  SampleHome() : TempHome(testing::HomeLogs::Sample) {}
};

// A searcher of the index committed at `cache`; nothing, after a failure,
// when it does not open.
inline std::optional<sorbix::search::Searcher> committed_searcher(const fs::path& cache) {
  auto index = sorbix::index::Index::open_in_dir(cache);
  EXPECT_TRUE(index.has_value());
  if (!index) return std::nullopt;
  auto reader = index->reader_builder().build();
  EXPECT_TRUE(reader.has_value());
  if (!reader) return std::nullopt;
  return reader->searcher();
}

// The live documents of the index at `cache`, or (`deleted`) those deleted
// and not yet merged away.
inline std::uint64_t count_documents(const fs::path& cache, bool deleted) {
  const auto searcher = committed_searcher(cache);
  if (!searcher) return 0;
  std::uint64_t n = 0;
  for (const auto& segment : searcher->segment_readers()) {
    n += deleted ? segment.num_deleted_docs() : segment.num_docs();
  }
  return n;
}

inline std::uint64_t live_documents(const fs::path& cache) { return count_documents(cache, false); }

inline bool logged(const testing::LogCapture& logs, std::string_view text) {
  for (const auto& event : logs.events()) {
    if (event.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Every stored document of the index at `cache`, ordered by uuid.
inline std::vector<sorbix::schema::Document> stored_documents(const fs::path& cache) {
  std::vector<sorbix::schema::Document> docs;
  const auto searcher = committed_searcher(cache);
  if (!searcher) return docs;
  const auto& segments = searcher->segment_readers();
  for (std::uint32_t ord = 0; ord < segments.size(); ++ord) {
    for (std::uint32_t doc = 0; doc < segments[ord].max_doc(); ++doc) {
      if (segments[ord].is_deleted(doc)) continue;
      auto stored = searcher->doc(sorbix::DocAddress{ord, doc});
      EXPECT_TRUE(stored.has_value());
      if (stored) docs.push_back(std::move(*stored));
    }
  }
  const sorbix::schema::Field uuid{0};
  auto key = [&](const sorbix::schema::Document& d) {
    const auto* value = d.get_first(uuid);
    return value && value->as_str() ? std::string(*value->as_str()) : std::string();
  };
  std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return docs;
}

// The uuids of each result and of its context, per query, in result order.
inline std::vector<std::vector<std::string>> search_uuids(const fs::path& cache, std::span<const SearchOptions> queries) {
  std::vector<std::vector<std::string>> out;
  auto loaded = CacheManager::load(cache);
  EXPECT_TRUE(loaded);
  if (!loaded) return out;
  auto searcher = ConversationSearcher::open(cache, *loaded);
  EXPECT_TRUE(searcher);
  if (!searcher) return out;
  for (const SearchOptions& options : queries) {
    auto results = searcher->search_with_context(options, 1, 1);
    EXPECT_TRUE(results) << options.query;
    std::vector<std::string> uuids;
    if (results) {
      for (const SearchResult& result : *results) {
        uuids.push_back(result.hit.uuid);
        for (const SearchHit& context : result.context) uuids.push_back("  " + context.uuid);
      }
    }
    out.push_back(std::move(uuids));
  }
  return out;
}

// One log line of a user message in session `session`.
inline std::string user_line(std::string_view session, std::string_view uuid, std::string_view text) {
  return fmt::format(R"({{"type":"user","sessionId":"{}","uuid":"{}","timestamp":"2026-11-20T15:10:00Z",)"
                     R"("cwd":"/home/dev/p","message":{{"role":"user","content":"{}"}}}})"
                     "\n",
                     session, uuid, text);
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace threadseek::pass_tests
