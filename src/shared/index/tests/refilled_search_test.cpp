// The front ends' filtered search when the first window of hits is crowded:
// the newest and the oldest session each hold many matching messages (and the
// best-scoring ones), so three times the limit is filled by one or two
// sessions and the filter (one result per session, the live session, excluded
// projects and patterns) leaves it short. The search must then go on to the
// next hits, and its answer must be the filter over every hit. Messages share
// seconds at different milliseconds, with addresses out of time order, so
// that window edges fall inside a second whose hits the date orders put in
// another order than the collector.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/core.h>

#include "threadseek/index/conversation_index.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/testing/temp_dir.h"
#include "searcher_suite.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kEpoch = 1'790'000'000;

ConversationMessage message(const std::string& session, std::uint64_t seq, std::string content, std::int64_t second,
                            std::int64_t millis, const std::string& project, const std::string& cwd) {
  ConversationMessage m;
  m.uuid = fmt::format("{}-m{:03}", session.substr(0, 8), seq);
  m.session_id = session;
  m.sequence_num = seq;
  m.message_type = seq % 2 == 0 ? MessageType::User : MessageType::Assistant;
  m.content = std::move(content);
  m.project = project;
  m.cwd = cwd;
  m.timestamp = sorbix::DateTime::from_timestamp_nanos(((kEpoch + second) * 1000 + millis) * 1'000'000);
  return m;
}

struct Log {
  std::string source;
  std::vector<ConversationMessage> messages;
};

// A crowded session: `count` hits on "pytest", three or four to a second
// from `first_second` on, each between two messages without the word.
Log crowded(const std::string& session, std::int64_t first_second, int count, std::mt19937& rng) {
  std::uniform_int_distribution<int> millis(0, 999);
  Log log{fmt::format("/logs/proj/{}.jsonl", session), {}};
  std::uint64_t seq = 0;
  for (int k = 0; k < count; ++k) {
    const std::int64_t second = first_second + k * 2 / 7;
    log.messages.push_back(message(session, seq++, "running the suite", second, millis(rng), "proj", "/home/u/proj"));
    // The word three times: these score above the other sessions' hits.
    log.messages.push_back(
        message(session, seq++, "pytest pytest pytest", second, millis(rng), "proj", "/home/u/proj"));
  }
  return log;
}

std::vector<Log> crowded_folder() {
  std::mt19937 rng(11);
  std::vector<Log> logs;
  // The other sessions' hits lie between the two crowds and in their
  // seconds: some of them in projects that are excluded or matched by a
  // pattern.
  std::uniform_int_distribution<int> millis(0, 999), hits(1, 4), pick(0, 9);
  std::uniform_int_distribution<std::int64_t> second(0, 130);
  for (int s = 0; s < 40; ++s) {
    const std::string session = fmt::format("{:08x}-0000-4000-8000-{:012x}", 0x10000000 + s, s);
    const int kind = pick(rng);
    const std::string project = kind == 0 ? "skip" : kind == 1 ? "scratch" : "proj";
    const std::string cwd = kind == 1 ? "/tmp/scratch" : kind == 0 ? "/home/u/skip" : "/home/u/proj";
    Log log{fmt::format("/logs/{}/{}.jsonl", project, session), {}};
    std::uint64_t seq = 0;
    for (int n = hits(rng); n > 0; --n) {
      const std::int64_t at = second(rng);
      log.messages.push_back(message(session, seq++, "pytest passed after the fix", at, millis(rng), project, cwd));
      log.messages.push_back(message(session, seq++, "thanks", at, millis(rng), project, cwd));
    }
    logs.push_back(std::move(log));
  }
  logs.push_back(crowded("c0ffee00-0000-4000-8000-00000000new0", 100, 120, rng));
  logs.push_back(crowded("0dd00000-0000-4000-8000-00000000old0", 0, 120, rng));
  // Addresses out of time order, and out of session order.
  std::shuffle(logs.begin(), logs.end(), rng);
  return logs;
}

class RefilledSearch : public testing::SearcherSuite<RefilledSearch> {
 public:
  static void write_index(const fs::path& cache_dir) {
    auto index = ConversationIndex::create(cache_dir);
    ASSERT_TRUE(index) << index.error().message();
    const std::vector<Log> logs = crowded_folder();
    // Two segments: equal values also tie across segments.
    for (std::size_t k = 0; k < logs.size(); ++k) {
      ASSERT_TRUE(index->build_message_documents(logs[k].messages, logs[k].source));
      if (k == logs.size() / 2) {
        ASSERT_TRUE(index->commit());
      }
    }
    ASSERT_TRUE(index->commit());
  }
};

struct FilterCase {
  const char* name;
  std::vector<std::string> exclude_projects;
  std::vector<std::string> patterns;
  std::optional<std::string> live;
};

ResultFilter make_filter(const FilterCase& c, std::uint64_t limit) {
  ResultFilter filter;
  filter.exclude_projects = c.exclude_projects;
  for (const std::string& pattern : c.patterns) {
    auto regex = ExcludeRegex::compile(pattern);
    EXPECT_TRUE(regex) << pattern;
    filter.exclude_regexes.push_back(std::move(*regex));
  }
  filter.current_session = c.live;
  filter.limit = limit;
  return filter;
}

TEST_F(RefilledSearch, KeepsTheLimitAndEqualsTheFilterOverEveryHit) {
  const FilterCase filters[] = {
      {"sessions only", {}, {}, std::nullopt},
      {"live newest", {}, {}, "c0ffee00-0000-4000-8000-00000000new0"},
      {"live oldest, project excluded", {"skip"}, {}, "0dd00000-0000-4000-8000-00000000old0"},
      {"pattern", {}, {"^/tmp"}, std::nullopt},
      {"everything", {"skip"}, {"^/tmp"}, "c0ffee00-0000-4000-8000-00000000new0"},
  };
  std::size_t short_windows = 0;
  for (const FilterCase& c : filters) {
    for (const SortOrder order : {SortOrder::Relevance, SortOrder::DateDesc, SortOrder::DateAsc}) {
      SearchOptions every;
      every.query = "pytest";
      every.sort_by = order;
      every.limit = 1'000'000;
      auto all = searcher_->search_with_context(every, 1, 1);
      ASSERT_TRUE(all) << all.error().message();
      const std::size_t keepable = filter_search_results(*all, make_filter(c, 1'000'000)).size();
      for (std::uint64_t limit = 1; limit <= 45; limit += limit < 16 ? 1 : 7) {
        SCOPED_TRACE(fmt::format("{}, order {}, limit {}", c.name, static_cast<int>(order), limit));
        const std::vector<SearchResult> want = filter_search_results(*all, make_filter(c, limit));
        ASSERT_EQ(want.size(), std::min<std::size_t>(limit, keepable));

        SearchOptions options = every;
        options.limit = limit;
        FilteredSearch request{.options = options, .ctx_before = 1, .ctx_after = 1, .filter = make_filter(c, limit)};
        std::size_t asked = 0;
        auto got = filtered_search(
            [&](SearchOptions o, std::uint64_t before, std::uint64_t after) {
              ++asked;
              return searcher_->search_with_context(std::move(o), before, after);
            },
            std::move(request));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(asked, 1u);
        ASSERT_EQ(got->results.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
          SCOPED_TRACE(fmt::format("result {} ({})", k, want[k].hit.uuid));
          EXPECT_EQ(got->results[k].hit, want[k].hit);
          EXPECT_EQ(got->results[k].context, want[k].context);
          EXPECT_EQ(got->results[k].hit_index, want[k].hit_index);
          EXPECT_EQ(got->results[k].session_total, want[k].session_total);
        }
        // How often the first window alone would have come back short.
        const std::vector<SearchResult> first(all->begin(), all->begin() + std::min<std::size_t>(all->size(), limit * 3));
        if (filter_search_results(first, make_filter(c, limit)).size() < want.size()) ++short_windows;
      }
    }
  }
  // The folder crowds the first window in most of the cases above.
  EXPECT_GT(short_windows, 100u);
}

}  // namespace
}  // namespace threadseek
