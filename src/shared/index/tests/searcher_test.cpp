// The conversation searcher over the sample log folder: queries with
// project, session and date filters, the three orders, context windows and
// the reads by session and by id, checked against the parsed logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/environment.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/index/index_update.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/index/query_bounds.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;


// Each test gets a home and an index of its own: SetUp runs the start-up pass over the sample
// logs, loads the cache that pass wrote and opens a searcher on both. It then parses the same logs
// a second time into messages_, so expected answers can be worked out without asking the index.
// The tests query searcher_ and compare either with messages_, through containing() and uuids(),
// or with counts and ids known from the sample logs. Because nothing is shared between tests, the
// last one can delete a log without disturbing the others.
class SampleIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_dir_ = home_.cache();
    // Has to come first: the cache load and the searcher below both read what this pass writes
    // into the folder.
    ASSERT_TRUE(ensure_index_at_startup(cache_dir_));
    auto cache = CacheManager::load(cache_dir_);
    ASSERT_TRUE(cache);
    auto searcher = ConversationSearcher::open(cache_dir_, *cache);
    ASSERT_TRUE(searcher) << searcher.error().message();
    searcher_.emplace(std::move(*searcher));
    auto files = discover_conversation_files();
    ASSERT_TRUE(files);
    for (const fs::path& file : *files) {
      auto parsed = parse_conversation_file(false, file);
      ASSERT_TRUE(parsed);
      for (auto& m : *parsed) messages_.push_back(std::move(m));
    }
  }

  std::vector<std::string> uuids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.uuid);
    return out;
  }

  // Declared before searcher_, so it is built before SetUp asks it for the cache folder and,
  // members being destroyed in reverse order, outlives the searcher reading from it.
  testing::TempHome home_{testing::HomeLogs::Sample};
  fs::path cache_dir_;
  std::optional<ConversationSearcher> searcher_;
  std::vector<ConversationMessage> messages_;
};

// Messages of the parsed logs with `word` as one of their lower-cased
// alphanumeric tokens (the sample logs are ASCII), as uuids.
std::vector<std::string> containing(const std::vector<ConversationMessage>& messages, std::string_view word) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string token;
    bool found = false;
    // The added space ends the last token, which would otherwise never be compared when the
    // content finishes in a letter or digit.
    for (char c : m.content + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        token += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else {
        found = found || token == word;
        token.clear();
      }
    }
    if (found) out.push_back(m.uuid);
  }
  // Sorted because hits come back in the search's order, not the logs'; the caller sorts its side
  // too before comparing.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SampleIndex, QueriesFindWhatTheLogsHold) {
  for (const char* word : {"docker", "rollout", "flyway", "borrow"}) {
    SCOPED_TRACE(word);
    SearchOptions options;
    options.query = word;
    // Well above the 17 messages the sample logs hold, so the limit cannot cut off a match and the
    // two lists must be equal.
    options.limit = 50;
    auto hits = searcher_->search(options);
    ASSERT_TRUE(hits) << hits.error().message();
    auto got = uuids(*hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, containing(messages_, word));
  }
  SearchOptions bad;
  bad.query = "content:(";
  auto refused = searcher_->search(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Syntax Error")) << refused.error().message();
}

// Query texts above the bounds are refused before parsing, whatever the
// limit; at the bounds they run.
TEST_F(SampleIndex, QueriesAboveTheBoundsAreRefused) {
  std::string words;
  for (std::size_t i = 0; i < kMaxQueryTerms; ++i) words += (i % 2 == 0 ? "docker " : "caf\u00e9.");
  struct Case {
    std::string query;
    std::string error;  // "" when the search runs
  };
  const Case cases[] = {
      {"docker" + std::string(kMaxQueryBytes - 6, ' '), ""},
      {"docker" + std::string(kMaxQueryBytes - 5, ' '), "Query too long: 65537 bytes (at most 65536)"},
      {words, ""},
      {words + "x", "Query has too many terms: 1025 (at most 1024)"},
      {words + "+", ""},
      {"\"" + words + "\u4e2d\"", "Query has too many terms: 1025 (at most 1024)"},
  };
  for (const Case& c : cases) {
    for (std::uint64_t limit : {0, 10}) {
      SearchOptions options;
      options.query = c.query;
      options.limit = limit;
      auto hits = searcher_->search(options);
      if (c.error.empty()) {
        EXPECT_TRUE(hits) << hits.error().message();
      } else {
        ASSERT_FALSE(hits);
        EXPECT_EQ(hits.error().message(), c.error);
      }
    }
  }
}

TEST_F(SampleIndex, ProjectSessionAndDateFilters) {
  SearchOptions options;
  options.query = "the";
  options.limit = 50;
  // A path with a tilde and a trailing slash must still select the messages whose stored project
  // is just "shop-api".
  options.project = "~/code/shop-api/";
  auto hits = searcher_->search(options);
  ASSERT_TRUE(hits);
  // Without this check an empty result would let the loop below pass having compared nothing.
  ASSERT_FALSE(hits->empty());
  for (const auto& h : *hits) EXPECT_EQ(h.project, "shop-api");

  options.project.reset();
  options.session = "c47b9e2d";
  hits = searcher_->search(options);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  for (const auto& h : *hits) EXPECT_TRUE(h.session_id.starts_with("c47b9e2d"));
  options.session = "c47b";  // inside a group: the indexed id is split into whole groups
  EXPECT_TRUE(searcher_->search(options)->empty());
  // The same group that matched above, in upper case: the session filter is case-sensitive.
  options.session = "C47B9E2D";
  EXPECT_TRUE(searcher_->search(options)->empty());

  options.session.reset();
  options.after = sorbix::DateTime::parse_rfc3339("2026-11-21T00:00:00Z");
  hits = searcher_->search(options);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  for (const auto& h : *hits) EXPECT_GE(h.timestamp, *options.after);
  // Both bounds at the same instant leave no span between them; the search still succeeds, with no
  // hits.
  options.before = options.after;
  EXPECT_TRUE(searcher_->search(options)->empty());
}

TEST_F(SampleIndex, DateOrdersAndLimits) {
  SearchOptions options;
  options.query = "the";
  options.limit = 3;
  options.sort_by = SortOrder::DateDesc;
  auto newest = searcher_->search(options);
  ASSERT_TRUE(newest) << newest.error().message();
  ASSERT_EQ(newest->size(), 3u);
  EXPECT_GE(newest->at(0).timestamp, newest->at(1).timestamp);
  EXPECT_GE(newest->at(1).timestamp, newest->at(2).timestamp);
  options.sort_by = SortOrder::DateAsc;
  auto oldest = searcher_->search(options);
  ASSERT_TRUE(oldest);
  ASSERT_EQ(oldest->size(), 3u);
  EXPECT_LE(oldest->at(0).timestamp, oldest->at(1).timestamp);
  // Strictly earlier, so the test fails if the sort order is ignored and both searches return the
  // same list.
  EXPECT_LT(oldest->at(0).timestamp, newest->at(0).timestamp);
  options.limit = 0;
  EXPECT_TRUE(searcher_->search(options)->empty());
}

TEST_F(SampleIndex, ContextSessionsAndIds) {
  SearchOptions options;
  options.query = "flyway";
  options.limit = 1;
  // One message before and one after give a window of at most 3, fewer when the hit is at an end
  // of its session. session_total counts the whole session, 6 here, not the window.
  auto results = searcher_->search_with_context(options, 1, 1);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  const SearchResult& r = results->front();
  EXPECT_EQ(r.session_total, 6u);
  // Fatal on failure, since the next line indexes the context with this value.
  ASSERT_LT(r.hit_index, r.context.size());
  EXPECT_EQ(r.context[r.hit_index].uuid, r.hit.uuid);
  EXPECT_LE(r.context.size(), 3u);

  auto session = searcher_->session_messages("5f1c2a9e-3b7d-4c21-9e0a-7d2b1c4e8f30");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->size(), 6u);
  for (std::size_t k = 0; k < session->size(); ++k) EXPECT_EQ(session->at(k).sequence_num, k);
  // The first group of a session id is enough to find the session.
  EXPECT_EQ(searcher_->session_messages("8a3e6d10")->size(), 4u);

  // A full id, an unknown one and a prefix: the unknown id is left out without an error, the
  // prefix yields a single message, and the results keep the order of the request, so 3 ids give 2
  // messages.
  std::vector<std::string> ids = {"8a3e6d10-0002-4000-8000-000000015838", "nothing", "5f1c2a9e"};
  auto by_id = searcher_->messages_by_ids(ids);
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->size(), 2u);
  EXPECT_EQ(by_id->at(0).uuid, ids[0]);
  EXPECT_TRUE(by_id->at(1).uuid.starts_with("5f1c2a9e"));
}

TEST_F(SampleIndex, SessionsLoadFromTheLogOrElseFromTheIndex) {
  auto from_log = load_session_messages(cache_dir_, "8a3e6d10");
  ASSERT_TRUE(from_log) << from_log.error().message();
  EXPECT_TRUE(from_log->source_path.has_value());
  EXPECT_EQ(from_log->messages.size(), 4u);
  // With the log gone, the same call has to fall back to the index; an unset source_path tells the
  // caller that it did.
  fs::remove(*from_log->source_path);
  auto from_index = load_session_messages(cache_dir_, "8a3e6d10");
  ASSERT_TRUE(from_index) << from_index.error().message();
  EXPECT_FALSE(from_index->source_path.has_value());
  EXPECT_EQ(from_index->messages.size(), 4u);
  auto nowhere = load_session_messages(home_ / "no-cache", "ffffffff");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(),
            "no JSONL file for session ffffffff and no index at " + (home_ / "no-cache").string());
}

}  // namespace
}  // namespace threadseek
