// The front ends' filtered search, decided as the hits are collected, beside
// the path it replaced: hits collected in windows of three times the limit,
// each read from the store and filtered, the window doubled while the filter
// left it short. On a folder where sessions hold many hits, scores tie
// (the same texts) and seconds hold several hits at other milliseconds, both
// must give the same results, windows, notes and printed output; and what a
// search costs (stored documents read, pattern runs) must follow its
// results, not the hits the filter drops.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "threadseek/index/conversation_index.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/views/result_format.h"
#include "searcher_suite.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kBaseSecond = 1'780'000'000;
// Backtracks without end on a folder path of some length: it gives up there.
constexpr const char* kGivesUp = "^((\\w|/|-)+)+[#!]{2}$";

const char* const kProjects[] = {"web", "api", "cli", "docs", "infra", "ml"};
const char* const kWords[] = {"docker", "error", "the", "alpha", "beta", "gamma", "fix", "pytest"};

struct SessionLog {
  std::string source;
  std::vector<ConversationMessage> messages;
};

std::string session_id(int n) { return fmt::format("{:08x}-1111-4000-8000-{:012x}", 0xa0000000u + n, n); }

// Sixty sessions of 4 to 60 messages over six projects, each project in a
// folder under /home/dev/work or under /tmp (both hold "work"); texts drawn
// from a few short ones, so that many hits tie in score, and several
// messages to a second.
std::vector<SessionLog> folder() {
  std::mt19937 rng(64);
  std::vector<std::string> texts;
  for (const char* a : kWords) {
    texts.emplace_back(a);
    for (const char* b : kWords) texts.push_back(fmt::format("{} {}", a, b));
  }
  std::uniform_int_distribution<std::size_t> text(0, texts.size() - 1);
  std::uniform_int_distribution<int> project(0, 5), length(4, 60), millis(0, 999), start(0, 400), step(0, 2);
  std::vector<SessionLog> logs;
  for (int n = 0; n < 60; ++n) {
    const std::string proj = kProjects[project(rng)];
    // The pattern that gives up does so on the long folders only.
    const std::string cwd =
        n % 3 == 0 ? fmt::format("/tmp/work-{}", proj) : fmt::format("/home/dev/work/services/{}-backend", proj);
    SessionLog log{fmt::format("/logs/{}/{}.jsonl", proj, session_id(n)), {}};
    std::int64_t second = start(rng);
    for (int k = 0, count = length(rng); k < count; ++k) {
      ConversationMessage m;
      m.session_id = session_id(n);
      m.uuid = fmt::format("{}-{:03}", m.session_id.substr(0, 8), k);
      m.sequence_num = static_cast<std::uint64_t>(k);
      m.message_type = k % 2 == 0 ? MessageType::User : MessageType::Assistant;
      m.content = texts[text(rng)];
      m.project = proj;
      m.cwd = cwd;
      second += step(rng) == 0 ? 1 : 0;
      m.timestamp = sorbix::DateTime::from_timestamp_nanos(((kBaseSecond + second) * 1000 + millis(rng)) * 1'000'000);
      log.messages.push_back(std::move(m));
    }
    logs.push_back(std::move(log));
  }
  return logs;
}

// Four segments, and sessions whose messages lie in two of them.
void write_in_segments(ConversationIndex& index, std::vector<SessionLog> logs) {
  for (std::size_t k = 0; k < logs.size(); ++k) {
    std::vector<ConversationMessage>& all = logs[k].messages;
    const auto split = static_cast<std::ptrdiff_t>(k % 5 == 0 ? all.size() / 2 : all.size());
    const std::vector<ConversationMessage> early(all.begin(), all.begin() + split);
    const std::vector<ConversationMessage> late(all.begin() + split, all.end());
    ASSERT_TRUE(index.build_message_documents(early, logs[k].source));
    if (!late.empty()) {
      ASSERT_TRUE(index.commit());
      ASSERT_TRUE(index.build_message_documents(late, logs[k].source));
    }
    if (k % 20 == 19) {
      ASSERT_TRUE(index.commit());
    }
  }
  ASSERT_TRUE(index.commit());
}

class CollectorFilter : public testing::SearcherSuite<CollectorFilter> {
 public:
  static void write_index(const fs::path& cache_dir) {
    auto index = ConversationIndex::create(cache_dir);
    ASSERT_TRUE(index) << index.error().message();
    write_in_segments(*index, folder());
  }
};

struct Filters {
  std::vector<std::string> exclude_projects;
  std::vector<std::string> patterns;
  std::optional<std::string> live;
};

ResultFilter filter_of(const Filters& f) {
  ResultFilter filter;
  filter.exclude_projects = f.exclude_projects;
  for (const std::string& pattern : f.patterns) {
    auto regex = ExcludeRegex::compile(pattern);
    EXPECT_TRUE(regex) << pattern;
    if (regex) filter.exclude_regexes.push_back(std::move(*regex));
  }
  filter.current_session = f.live;
  return filter;
}

// The refill search, as the front ends ran it before the filter moved into
// the collector: three times the limit asked, the filter over the stored
// hits, further windows while it kept too few, the filter again over the
// results, and the patterns that gave up on a hit it looked at.
FilteredResults refilled_search(const ConversationSearcher& searcher, SearchOptions options, ResultFilter& filter,
                                std::uint64_t before, std::uint64_t after) {
  FilteredResults out;
  const std::uint64_t limit = options.limit;
  if (limit == 0) return out;
  filter.limit = limit;
  options.limit = limit * 3;
  options.kept_hits = [&filter](std::span<const SearchHit> hits) { return filtered_hit_positions(hits, filter); };
  options.kept_wanted = limit;
  auto found = searcher.search_with_context(std::move(options), before, after);
  EXPECT_TRUE(found) << found.error().message();
  if (!found) return out;
  out.results = filter_search_results(std::move(*found), filter);
  for (const ExcludeRegex& regex : filter.exclude_regexes) {
    if (regex.gave_up()) out.gave_up.push_back(regex.pattern());
  }
  return out;
}

FilteredResults collected_search(const ConversationSearcher& searcher, const SearchOptions& options,
                                 ResultFilter filter, std::uint64_t before, std::uint64_t after) {
  FilteredSearch request{.options = options, .ctx_before = before, .ctx_after = after, .filter = std::move(filter)};
  std::size_t asked = 0;
  auto found = filtered_search(
      [&](SearchOptions o, std::uint64_t b, std::uint64_t a) {
        ++asked;
        return searcher.search_with_context(std::move(o), b, a);
      },
      std::move(request));
  EXPECT_EQ(asked, options.limit == 0 ? 0u : 1u);
  EXPECT_TRUE(found) << found.error().message();
  return found ? std::move(*found) : FilteredResults{};
}

// The printed answer of the command line, results and warnings.
std::string printed(const FilteredResults& found) {
  std::string out;
  for (const std::string& pattern : found.gave_up) out += fmt::format("gave up: {}\n", pattern);
  const DisplayOptions display{.truncate_length = 300, .include_thinking = false, .include_tools = false};
  for (std::size_t k = 0; k < found.results.size(); ++k) out += format_search_result(found.results[k], k + 1, display);
  return out;
}

TEST_F(CollectorFilter, GivesTheRefilledAnswerOverRandomSearches) {
  std::mt19937 rng(2026);
  const char* const queries[] = {"docker", "error", "the", "alpha OR beta", "gamma fix", "pytest OR docker OR the",
                                 "*"};
  const char* const patterns[] = {"^/tmp", "web|api", kGivesUp, "dev", "zz"};
  const std::uint64_t limits[] = {1, 2, 3, 5, 8, 13, 21, 40, 100};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t results = 0, notes = 0, short_answers = 0;
  for (int round = 0; round < 200; ++round) {
    SearchOptions options;
    options.query = queries[pick(std::size(queries))];
    options.sort_by = static_cast<SortOrder>(pick(3));
    options.limit = limits[pick(std::size(limits))];
    options.shown_chars = 300;
    if (pick(6) == 0) options.project = fmt::format("/home/x/{}", kProjects[pick(6)]);
    if (pick(8) == 0) options.session = session_id(static_cast<int>(pick(60))).substr(0, 8);
    if (pick(5) == 0) {
      options.after = sorbix::DateTime::from_timestamp_secs(kBaseSecond + static_cast<std::int64_t>(pick(200)));
    }
    Filters f;
    for (const char* project : kProjects) {
      if (pick(5) == 0) f.exclude_projects.emplace_back(project);
    }
    // The pattern that gives up costs the refill search the engine's limit
    // on every hit it looks at: it is taken in searches of one session.
    for (const char* pattern : patterns) {
      const bool costly = pattern == std::string_view(kGivesUp);
      if (pick(costly ? 8 : 4) != 0) continue;
      f.patterns.emplace_back(pattern);
      if (costly) options.session = session_id(static_cast<int>(pick(60))).substr(0, 8);
    }
    if (pick(2) == 0) f.live = session_id(static_cast<int>(pick(60)));
    const std::uint64_t before = pick(3), after = pick(3);
    SCOPED_TRACE(fmt::format("round {}: {} order {} limit {} projects {} patterns {} live {} project {} session {}",
                             round, options.query, static_cast<int>(options.sort_by), options.limit,
                             fmt::join(f.exclude_projects, ","), fmt::join(f.patterns, ","), f.live.value_or("-"),
                             options.project.value_or("-"), options.session.value_or("-")));
    ResultFilter reference_filter = filter_of(f);
    const FilteredResults want = refilled_search(*searcher_, options, reference_filter, before, after);
    const FilteredResults got = collected_search(*searcher_, options, filter_of(f), before, after);
    ASSERT_EQ(got.results.size(), want.results.size());
    for (std::size_t k = 0; k < want.results.size(); ++k) {
      SCOPED_TRACE(fmt::format("result {} ({})", k, want.results[k].hit.uuid));
      EXPECT_EQ(got.results[k].hit, want.results[k].hit);
      EXPECT_EQ(got.results[k].context, want.results[k].context);
      EXPECT_EQ(got.results[k].hit_index, want.results[k].hit_index);
      EXPECT_EQ(got.results[k].session_total, want.results[k].session_total);
    }
    EXPECT_EQ(got.gave_up, want.gave_up);
    EXPECT_EQ(printed(got), printed(want));
    results += want.results.size();
    notes += want.gave_up.size();
    short_answers += want.results.size() < options.limit ? 1 : 0;
  }
  // The comparison met results, give-ups and answers the filter left short.
  EXPECT_GT(results, 1000u);
  EXPECT_GT(notes, 3u);
  EXPECT_GT(short_answers, 20u);
}

// What each search costs, beside what the refill search cost on the same
// folder: stored documents read (the windows asked are empty, so only the
// hits are read) and runs of the patterns. The refill costs are asserted too,
// so that each case is known to show what it measures.
TEST_F(CollectorFilter, CostFollowsTheResults) {
  // Every project and folder text of the index, each judged once, and the
  // empty text a document without a project would hold.
  const std::size_t distinct_texts = std::size(kProjects) * 3 + 1;
  struct Case {
    const char* name;
    const char* query;
    SortOrder order;
    std::uint64_t limit;
    std::vector<std::string> patterns;
    std::optional<std::string> session;
  };
  // The pattern that gives up costs the refill search the engine's limit on
  // each hit: it is asked of the messages of one session, the longest of
  // those in a folder it gives up on.
  std::size_t longest = 0;
  std::string busy;
  for (const SessionLog& log : folder()) {
    const ConversationMessage& first = log.messages.front();
    if (first.cwd->starts_with("/tmp") || log.messages.size() <= longest) continue;
    longest = log.messages.size();
    busy = first.session_id;
  }
  const Case cases[] = {
      {"a pattern that gives up", "*", SortOrder::Relevance, 2, {"^/tmp", kGivesUp}, busy},
      {"a pattern every folder matches", "the", SortOrder::Relevance, 10, {"work"}, std::nullopt},
      {"the same by date", "the", SortOrder::DateDesc, 10, {"work"}, std::nullopt},
      {"a pattern most folders match", "error", SortOrder::Relevance, 10, {"dev"}, std::nullopt},
      {"a large limit", "the", SortOrder::Relevance, 1000, {}, std::nullopt},
      {"a large limit by date", "the", SortOrder::DateAsc, 100, {}, std::nullopt},
      {"the default limit", "the", SortOrder::Relevance, 10, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchOptions options;
    options.query = c.query;
    options.sort_by = c.order;
    options.limit = c.limit;
    options.session = c.session;
    const Filters f{{}, c.patterns, std::nullopt};

    const std::uint64_t reads_before = searcher_->stored_reads();
    ResultFilter reference_filter = filter_of(f);
    const FilteredResults want = refilled_search(*searcher_, options, reference_filter, 0, 0);
    const std::uint64_t refill_reads = searcher_->stored_reads() - reads_before;
    std::uint64_t refill_runs = 0;
    for (const ExcludeRegex& regex : reference_filter.exclude_regexes) refill_runs += regex.runs();

    ResultFilter filter = filter_of(f);
    const ResultFilter* held = nullptr;
    const std::uint64_t reads_between = searcher_->stored_reads();
    std::uint64_t runs = 0;
    FilteredSearch request{.options = options, .ctx_before = 0, .ctx_after = 0, .filter = std::move(filter)};
    auto got = filtered_search(
        [&](SearchOptions o, std::uint64_t b, std::uint64_t a) {
          held = o.filter;
          auto found = searcher_->search_with_context(std::move(o), b, a);
          for (const ExcludeRegex& regex : held->exclude_regexes) runs += regex.runs();
          return found;
        },
        std::move(request));
    ASSERT_TRUE(got) << got.error().message();
    const std::uint64_t reads = searcher_->stored_reads() - reads_between;
    ASSERT_EQ(got->results.size(), want.results.size());

    // Relevance reads the results only; the date orders also the hits that
    // share their session's best second (a few to a second here).
    const std::uint64_t allowed = c.order == SortOrder::Relevance ? want.results.size() : want.results.size() * 4;
    EXPECT_LE(reads, allowed);
    EXPECT_GT(refill_reads, allowed);
    if (!c.patterns.empty()) {
      EXPECT_LE(runs, distinct_texts * c.patterns.size());
      EXPECT_GT(refill_runs, distinct_texts * c.patterns.size());
    }
  }
}

}  // namespace
}  // namespace threadseek
