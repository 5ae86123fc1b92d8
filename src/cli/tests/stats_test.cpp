// The "stats" and "topics" reports counted from the fast fields
// (ConversationSearcher::sample_tally) against the same reports counted the
// long way, from every sampled hit read back from the document store. The
// index is built to meet what could tell the two apart: several projects,
// one whose working folders lie under another's name or are empty, repeated
// and absent tags, side-agent logs sharing their session's id, sessions with
// and without a cached count, several segments with deleted documents, and
// samples capped below the number of matches.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "sorbix/index/index.h"
#include "sorbix/reader/index_reader.h"
#include "threadseek/cli/stats.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek::cli {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kTags[] = {"rust", "docker", "python", "git", "cargo", "k8s", "sql"};

struct LogFile {
  std::string source;
  std::vector<ConversationMessage> messages;
};

std::vector<std::string> some_tags(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 3);
  std::uniform_int_distribution<std::size_t> tag(0, std::size(kTags) - 1);
  std::vector<std::string> out;
  for (int n = count(rng); n > 0; --n) out.emplace_back(kTags[tag(rng)]);  // repeats allowed
  return out;
}

// Sessions of a few projects; a project's working folder is its own, a
// folder inside another project, empty or missing.
std::vector<LogFile> generated_logs(std::mt19937& rng) {
  struct Project {
    std::string name;
    std::optional<std::string> cwd;
  };
  const Project projects[] = {{"alpha", "/home/dev/alpha"},
                              {"beta-svc", "/home/dev/beta-svc"},
                              {"beta", "/home/dev/beta-svc/sub"},
                              {"gamma", std::string()},
                              {"delta", std::nullopt}};
  std::uniform_int_distribution<int> percent(0, 99), length(1, 25);
  std::vector<LogFile> files;
  for (int s = 0; s < 30; ++s) {
    const Project& project = projects[static_cast<std::size_t>(s) % std::size(projects)];
    const std::string id = fmt::format("{:08x}-aaaa-4bbb-8ccc-{:012x}", 0x1000 + s * 7919, s);
    auto make = [&](int k, bool agent) {
      ConversationMessage m;
      m.uuid = fmt::format("{}-{}{:03}", id.substr(0, 8), agent ? "a" : "m", k);
      m.session_id = id;
      m.project = project.name;
      m.cwd = project.cwd;
      m.sequence_num = static_cast<std::uint64_t>(k);
      m.message_type = k % 2 == 0 ? MessageType::User : MessageType::Assistant;
      if (percent(rng) < 10) m.message_type = MessageType::System;
      m.content = fmt::format("message {} of {}", k, id);
      m.technologies = some_tags(rng);
      m.code_languages = percent(rng) < 40 ? some_tags(rng) : std::vector<std::string>();
      m.tools_mentioned = percent(rng) < 30 ? some_tags(rng) : std::vector<std::string>();
      m.has_code = percent(rng) < 35;
      m.has_error = percent(rng) < 15;
      m.timestamp = sorbix::DateTime::from_timestamp_nanos((1'790'000'000 + s * 100 + k) * 1'000'000'000LL);
      if (agent) {
        m.is_sidechain = true;
        m.agent_id = "agent7";
      }
      return m;
    };
    LogFile main{fmt::format("/logs/{}/{}.jsonl", project.name, id), {}};
    for (int k = length(rng); k > 0; --k) main.messages.push_back(make(k, false));
    files.push_back(std::move(main));
    if (s % 4 == 1) {
      LogFile agent{fmt::format("/logs/{}/{}/subagents/agent-agent7.jsonl", project.name, id), {}};
      for (int k = 1 + length(rng) / 5; k > 0; --k) agent.messages.push_back(make(k, true));
      files.push_back(std::move(agent));
    }
  }
  return files;
}

class SampleTallies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("threadseek-stats");
    const fs::path cache_dir = *dir_ / "cache";
    auto index = ConversationIndex::create(cache_dir);
    ASSERT_TRUE(index) << index.error().message();
    std::mt19937 rng(11);
    const std::vector<LogFile> files = generated_logs(rng);
    // Three commits make three segments; some logs are indexed again later
    // and some removed, leaving deleted documents in the older segments.
    for (std::size_t k = 0; k < files.size(); ++k) {
      ASSERT_TRUE(index->build_message_documents(files[k].messages, files[k].source));
      if (k == files.size() / 3 || k == 2 * files.size() / 3) {
        ASSERT_TRUE(index->commit());
      }
    }
    for (std::size_t k = 0; k < files.size() / 2; k += 3) {
      ASSERT_TRUE(index->delete_source_file(files[k].source));
      if (k % 2 == 0) {
        ASSERT_TRUE(index->build_message_documents(files[k].messages, files[k].source));
      }
    }
    ASSERT_TRUE(index->commit());
    // Cached counts for some sessions only.
    for (std::size_t k = 0; k < files.size(); k += 2) counts_[files[k].messages.front().session_id] = 3 + k;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    const fs::path cache_dir = *dir_ / "cache";
    auto index = sorbix::index::Index::open_in_dir(cache_dir);
    ASSERT_TRUE(index);
    auto reader = index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build();
    ASSERT_TRUE(reader);
    auto searcher = ConversationSearcher::open(cache_dir, counts_, std::move(*index), std::move(*reader));
    ASSERT_TRUE(searcher) << searcher.error().message();
    searcher_.emplace(std::move(*searcher));
  }

  // The long way: every sampled hit read back from the store and counted.
  SampleTally read_back(const std::optional<std::string>& project, std::uint64_t limit, TallyParts parts) {
    SearchOptions options;
    options.query = "*";
    options.project = project;
    options.limit = limit;
    options.sort_by = SortOrder::Relevance;
    auto hits = searcher_->search(options);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? tally_hits(*hits, parts) : SampleTally{};
  }

  static testing::TempDir* dir_;
  static std::map<std::string, std::uint64_t> counts_;
  std::optional<ConversationSearcher> searcher_;
};

testing::TempDir* SampleTallies::dir_ = nullptr;
std::map<std::string, std::uint64_t> SampleTallies::counts_;

TEST_F(SampleTallies, ReportsEqualTheReportsOfTheStoredDocuments) {
  const std::optional<std::string> projects[] = {std::nullopt,   "alpha",  "~/code/beta-svc/", "beta",
                                                 "gamma",        "delta",  "BETA-svc",         "--",
                                                 "nothing-here", ""};
  CacheStats stats;
  stats.total_files = 42;
  stats.total_entries = 180;
  stats.cache_size_mb = 1.25;
  stats.last_updated = sorbix::DateTime::from_timestamp_secs(1'790'000'000);
  std::uint64_t largest = 0;
  for (const auto& project : projects) {
    // Caps below, at and above the number of matches.
    for (const std::uint64_t limit : {0, 1, 7, 40, 95, 1000000}) {
      SCOPED_TRACE(fmt::format("project {} limit {}", project.value_or("(none)"), limit));
      for (const TallyParts parts : {TallyParts::Stats, TallyParts::Topics}) {
        auto fast = searcher_->sample_tally(project, limit, parts);
        ASSERT_TRUE(fast) << fast.error().message();
        const SampleTally slow = read_back(project, limit, parts);
        EXPECT_EQ(fast->sampled, slow.sampled);
        EXPECT_EQ(fast->sessions, slow.sessions);
        EXPECT_EQ(fast->projects, slow.projects);
        EXPECT_EQ(fast->technologies, slow.technologies);
        EXPECT_EQ(fast->code_languages, slow.code_languages);
        EXPECT_EQ(fast->tools, slow.tools);
        EXPECT_EQ(fast->interactions, slow.interactions);
        EXPECT_EQ(*fast, slow);
        if (parts == TallyParts::Stats) {
          EXPECT_EQ(stats_report(stats, project, *fast), stats_report(stats, project, slow));
        } else {
          for (const std::uint64_t shown : {0, 3, 20}) {
            EXPECT_EQ(topics_report(project, shown, *fast), topics_report(project, shown, slow));
          }
        }
        largest = std::max(largest, slow.sampled);
      }
    }
  }
  // The fixture is what it claims: the whole sample runs past every cap
  // but the largest.
  EXPECT_GT(largest, 95u);
}

// A document whose message type does not read back fails the sample as it
// fails the search, with the same error.
TEST(SampleTally, AnUnusableMessageTypeFailsAsTheSearchDoes) {
  testing::TempDir dir("threadseek-stats");
  const fs::path cache_dir = dir / "cache";
  {
    auto index = ConversationIndex::create(cache_dir);
    ASSERT_TRUE(index) << index.error().message();
    std::vector<sorbix::schema::Document> documents;
    std::size_t bytes = 0;
    for (int k = 0; k < 4; ++k) {
      ConversationMessage m;
      m.uuid = fmt::format("uuid-{}", k);
      m.session_id = "s1";
      m.project = "p";
      m.content = "hello";
      sorbix::schema::Document doc = message_document(index->fields(), m, "/logs/p/s1.jsonl");
      if (k == 2) {
        // The same document with a message type of the wrong case.
        sorbix::schema::Document odd;
        for (const auto& fv : doc) {
          odd.add_field_value(fv.field, fv.field == index->fields().message_type
                                            ? sorbix::schema::OwnedValue::str("user")
                                            : fv.value);
        }
        doc = std::move(odd);
      }
      bytes += doc.heap_bytes();
      documents.push_back(std::move(doc));
    }
    ASSERT_TRUE(index->add_documents(std::move(documents), "/logs/p/s1.jsonl", bytes));
    ASSERT_TRUE(index->commit());
  }
  auto index = sorbix::index::Index::open_in_dir(cache_dir);
  ASSERT_TRUE(index);
  auto reader = index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build();
  ASSERT_TRUE(reader);
  auto searcher = ConversationSearcher::open(cache_dir, {}, std::move(*index), std::move(*reader));
  ASSERT_TRUE(searcher) << searcher.error().message();
  for (const std::optional<std::string>& project : {std::optional<std::string>(), std::optional<std::string>("p")}) {
    SearchOptions options;
    options.query = "*";
    options.project = project;
    options.limit = 10;
    auto hits = searcher->search(options);
    ASSERT_FALSE(hits);
    for (const TallyParts parts : {TallyParts::Stats, TallyParts::Topics}) {
      auto tally = searcher->sample_tally(project, 10, parts);
      ASSERT_FALSE(tally);
      EXPECT_EQ(tally.error().message(), hits.error().message());
      EXPECT_EQ(tally.error().message(), "document uuid-2 carries an unindexable message type");
    }
  }
}

}  // namespace
}  // namespace threadseek::cli
