// Context windows read from the fast fields, against the whole-session model:
// for every hit, the session read in full (session_messages) and widened by
// widen_hit. The index holds the sample logs and a generated folder built to
// meet the awkward cases: side-agent files sharing their session's id and
// sequence numbers, the same log indexed under two projects (duplicate
// uuids), gaps in sequence numbers, System and "Warmup" messages, a session
// id that is the first group of another, an upper-case id, several segments
// with deleted documents, and a session longer than one session read holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <random>

#include <fmt/core.h>

#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/environment.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/views/result_format.h"
#include "searcher_suite.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;


constexpr std::string_view kWords[] = {"docker", "compose", "rust",   "borrow", "checker", "error", "deploy",
                                       "flyway", "migration", "retry", "timeout", "cache",  "index", "query"};

struct GeneratedFile {
  std::string source;
  std::vector<ConversationMessage> messages;
};

ConversationMessage message(std::string session, std::string uuid, std::uint64_t seq, MessageType type,
                            std::string content, std::int64_t second) {
  ConversationMessage m;
  m.uuid = std::move(uuid);
  m.session_id = std::move(session);
  m.sequence_num = seq;
  m.message_type = type;
  m.content = std::move(content);
  m.project = "gen";
  m.cwd = "/home/dev/gen";
  m.timestamp = sorbix::DateTime::from_timestamp_nanos((1'790'000'000 + second) * 1'000'000'000);
  return m;
}

std::string session_id(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> any;
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", any(rng), any(rng) & 0xFFFF, any(rng) & 0xFFF,
                     any(rng) & 0xFFF, (std::uint64_t{any(rng)} << 16) | (any(rng) & 0xFFFF));
}

std::string text(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1), count(1, 12);
  std::string out;
  for (std::size_t n = count(rng); n > 0; --n) {
    if (!out.empty()) out += ' ';
    out += kWords[word(rng)];
  }
  return out;
}

// Sessions of random length, some with side-agent files, gaps, System and
// probe messages, one copied under a second project.
std::vector<GeneratedFile> generated_files(std::mt19937& rng) {
  std::vector<GeneratedFile> files;
  std::uniform_int_distribution<int> percent(0, 99), length(1, 60);
  std::int64_t clock = 0;
  for (int s = 0; s < 40; ++s) {
    const std::string id = session_id(rng);
    GeneratedFile main{fmt::format("/logs/gen/{}.jsonl", id), {}};
    const int n = length(rng);
    std::uint64_t seq = 0;
    for (int k = 0; k < n; ++k) {
      if (percent(rng) < 10) seq += 1 + static_cast<std::uint64_t>(percent(rng) % 3);  // a gap
      MessageType type = k % 2 == 0 ? MessageType::User : MessageType::Assistant;
      if (percent(rng) < 8) type = MessageType::System;
      std::string content = text(rng);
      if (percent(rng) < 5) content = percent(rng) < 50 ? "  Warmup\n" : "Warmup docker";
      // Equal times in places, so the date orders meet ties.
      clock += percent(rng) < 20 ? 0 : 1;
      main.messages.push_back(message(id, fmt::format("{}-m{:03}", id.substr(0, 8), k), seq++, type,
                                      std::move(content), clock));
    }
    const int agents = percent(rng) < 30 ? 1 + percent(rng) % 2 : 0;
    for (int a = 0; a < agents; ++a) {
      GeneratedFile agent{fmt::format("/logs/gen/{}/subagents/agent-{}.jsonl", id, a), {}};
      const int m = 1 + length(rng) / 4;
      for (int k = 0; k < m; ++k) {
        auto msg = message(id, fmt::format("{}-a{}-{:03}", id.substr(0, 8), a, k), static_cast<std::uint64_t>(k),
                           k % 2 == 0 ? MessageType::User : MessageType::Assistant, k == 0 ? "Warmup" : text(rng),
                           clock + k);
        msg.is_sidechain = true;
        msg.agent_id = fmt::format("agent{}", a);
        agent.messages.push_back(std::move(msg));
      }
      files.push_back(std::move(agent));
    }
    if (s % 13 == 0) {
      GeneratedFile copy{fmt::format("/logs/gen-copy/{}.jsonl", id), main.messages};
      for (auto& m : copy.messages) m.project = "gen-copy";
      files.push_back(std::move(copy));
    }
    files.push_back(std::move(main));
  }
  // A session whose id is the first group of another's, and an upper-case id
  // (indexed lower-cased, so reading it by its own id finds nothing).
  GeneratedFile short_id{"/logs/gen/short.jsonl", {}};
  GeneratedFile long_id{"/logs/gen/short-long.jsonl", {}};
  GeneratedFile upper{"/logs/gen/upper.jsonl", {}};
  for (int k = 0; k < 6; ++k) {
    short_id.messages.push_back(message("abcdef01", fmt::format("short-{}", k), static_cast<std::uint64_t>(k),
                                        MessageType::User, text(rng), ++clock));
    long_id.messages.push_back(message("abcdef01-2222", fmt::format("long-{}", k), static_cast<std::uint64_t>(k),
                                       MessageType::Assistant, text(rng), ++clock));
    upper.messages.push_back(message("ABCDEF99", fmt::format("upper-{}", k), static_cast<std::uint64_t>(k),
                                     MessageType::User, text(rng), ++clock));
  }
  files.push_back(std::move(short_id));
  files.push_back(std::move(long_id));
  files.push_back(std::move(upper));
  // The same again with the longer id indexed first and the two sharing
  // sequence numbers: reading the shorter id, its own messages rank first
  // (their session id is shorter), ahead of the longer id's messages at lower
  // addresses, so the order among equal sequence numbers is the ranking's.
  GeneratedFile later_long{"/logs/gen/later-long.jsonl", {}};
  GeneratedFile later_short{"/logs/gen/later.jsonl", {}};
  for (int k = 0; k < 4; ++k) {
    later_long.messages.push_back(message("fedcba02-3333", fmt::format("laterlong-{}", k),
                                          static_cast<std::uint64_t>(k), MessageType::Assistant,
                                          fmt::format("flyway later long {}", k), ++clock));
    later_short.messages.push_back(message("fedcba02", fmt::format("latershort-{}", k), static_cast<std::uint64_t>(k),
                                           MessageType::User, fmt::format("flyway later short {}", k), ++clock));
  }
  files.push_back(std::move(later_long));
  files.push_back(std::move(later_short));
  return files;
}

// A session longer than one session read holds (5,000 documents, the first
// ones by address as every score is equal). Of the hits past the read, one
// has the sequence number of a message inside it and is widened around that
// message; another has a number the read lacks and stands alone.
GeneratedFile long_session() {
  GeneratedFile file{"/logs/gen/long-session.jsonl", {}};
  const std::string id = "0badcafe-0000-4000-8000-000000005100";
  for (int k = 0; k < 5100; ++k) {
    std::string content = k % 97 == 0 || k == 5090 ? "needle docker" : fmt::format("filler line {}", k % 7);
    const int seq = k < 5000 ? k : k < 5080 ? k - 100 : k + 4000;
    file.messages.push_back(message(id, fmt::format("long-{:05}", k), static_cast<std::uint64_t>(seq),
                                    k % 2 ? MessageType::Assistant : MessageType::User, std::move(content), k));
  }
  return file;
}

void expect_same_results(const std::vector<SearchResult>& got, const std::vector<SearchResult>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(fmt::format("result {} ({})", k, want[k].hit.uuid));
    EXPECT_EQ(got[k].hit, want[k].hit);
    EXPECT_EQ(got[k].hit_index, want[k].hit_index);
    EXPECT_EQ(got[k].session_total, want[k].session_total);
    ASSERT_EQ(got[k].context.size(), want[k].context.size());
    for (std::size_t c = 0; c < got[k].context.size(); ++c) EXPECT_EQ(got[k].context[c], want[k].context[c]) << c;
  }
}

class ContextWindows : public testing::SearcherSuite<ContextWindows> {
 public:
  static void write_index(const fs::path& cache_dir) {
    auto index = ConversationIndex::create(cache_dir);
    ASSERT_TRUE(index) << index.error().message();
    std::mt19937 rng(7);
    std::vector<GeneratedFile> files = generated_files(rng);
    files.push_back(long_session());
    for (const auto& entry : fs::recursive_directory_iterator(testing::sample_logs_dir())) {
      if (entry.path().extension() != ".jsonl") continue;
      auto parsed = parse_conversation_file(false, entry.path());
      ASSERT_TRUE(parsed) << parsed.error().message();
      files.push_back(GeneratedFile{entry.path().string(), std::move(*parsed)});
    }
    // Three commits make three segments; the files of the first are
    // indexed again later, leaving deleted documents behind.
    for (std::size_t k = 0; k < files.size(); ++k) {
      ASSERT_TRUE(index->build_message_documents(files[k].messages, files[k].source));
      if (k == files.size() / 3 || k == 2 * files.size() / 3) {
        ASSERT_TRUE(index->commit());
      }
    }
    for (std::size_t k = 0; k < files.size() / 6; ++k) {
      ASSERT_TRUE(index->delete_source_file(files[k].source));
      ASSERT_TRUE(index->build_message_documents(files[k].messages, files[k].source));
    }
    ASSERT_TRUE(index->commit());
  }

 protected:
  // Every hit's session read whole and widened, as the windows were once cut
  // (widen_hit; the session comes sorted, so its sort is left out here).
  std::vector<SearchResult> whole_session_model(const SearchOptions& options, std::uint64_t before,
                                                std::uint64_t after) {
    auto hits = searcher_->search(options);
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<SearchResult> out;
    for (SearchHit& hit : *hits) {
      auto cached = sessions_.find(hit.session_id);
      if (cached == sessions_.end()) {
        auto read = searcher_->session_messages(hit.session_id);
        EXPECT_TRUE(read) << read.error().message();
        WholeSession session;
        for (SearchHit& message : *read) {
          const bool displayable = is_displayable(message.message_type, message.content);
          session.total += displayable ? 1 : 0;
          const std::uint64_t seq = message.sequence_num;
          session.messages.push_back(HeldMessage{std::move(message), seq, displayable});
        }
        cached = sessions_.emplace(hit.session_id, std::move(session)).first;
      }
      const WholeSession& session = cached->second;
      const std::string uuid = hit.uuid;
      auto widened = widen_in_sorted_session(
          std::move(hit), std::span<const HeldMessage>(session.messages), session.total, before, after,
          [&](const HeldMessage& m) { return m.message.uuid == uuid; },
          [](const HeldMessage& m) -> Result<SearchHit> { return m.message; });
      out.push_back(std::move(*widened));
    }
    order_results(out, options.sort_by);
    return out;
  }

  struct HeldMessage {
    SearchHit message;
    std::uint64_t sequence_num;
    bool displayable;
  };
  struct WholeSession {
    std::vector<HeldMessage> messages;
    std::uint64_t total = 0;
  };

  // Whole sessions as session_messages reads them; the index does not change.
  std::map<std::string, WholeSession> sessions_;
};

TEST_F(ContextWindows, SameWindowsAsTheWholeSessionRead) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{2, 2}, {0, 0}, {5, 1}, {0, kHuge}, {kHuge, 3}};
  const char* queries[] = {"docker", "warmup", "compose rust", "error OR timeout", "needle", "the", "flyway",
                           "\"borrow checker\"", "query AND cache"};
  std::size_t compared = 0;
  for (const char* query : queries) {
    for (SortOrder order : {SortOrder::Relevance, SortOrder::DateDesc, SortOrder::DateAsc}) {
      for (std::uint64_t limit : {3u, 30u, 200u}) {
        for (auto [before, after] : windows) {
          // Windows over whole sessions read every message, the long one too:
          // a few hits are enough for them.
          if ((before == kHuge || after == kHuge) && limit > 3) continue;
          SCOPED_TRACE(fmt::format("{} order {} limit {} window {}/{}", query, static_cast<int>(order), limit,
                                   before, after));
          SearchOptions options;
          options.query = query;
          options.sort_by = order;
          options.limit = limit;
          auto got = searcher_->search_with_context(options, before, after);
          ASSERT_TRUE(got) << got.error().message();
          const auto want = whole_session_model(options, before, after);
          expect_same_results(*got, want);
          compared += want.size();
        }
      }
    }
  }
  EXPECT_GT(compared, 10'000u);
}

// The front ends' search widens only the hits their filter keeps: the
// answer must be the filter over every hit widened, in every order (the
// filter drops the first hits, so the answer lies past them).
TEST_F(ContextWindows, FilteredSearchWidensOnlyWhatItKeepsWithTheSameAnswer) {
  const char* queries[] = {"docker", "error OR timeout", "the", "needle"};
  std::size_t compared = 0;
  for (const char* query : queries) {
    for (SortOrder order : {SortOrder::Relevance, SortOrder::DateDesc, SortOrder::DateAsc}) {
      for (std::uint64_t limit : {1u, 4u, 40u}) {
        SearchOptions options;
        options.query = query;
        options.sort_by = order;
        options.limit = 1'000'000;
        auto every = searcher_->search_with_context(options, 2, 2);
        ASSERT_TRUE(every) << every.error().message();
        // Leave out the project of the first hit, so that the filter drops
        // hits before it reaches the limit.
        auto make_filter = [&] {
          ResultFilter filter;
          if (!every->empty()) filter.exclude_projects = {every->front().hit.project};
          filter.limit = limit;
          return filter;
        };
        SCOPED_TRACE(fmt::format("{} order {} limit {}", query, static_cast<int>(order), limit));
        const auto want = filter_search_results(*every, make_filter());
        options.limit = limit;
        FilteredSearch request{.options = options, .ctx_before = 2, .ctx_after = 2, .filter = make_filter()};
        auto got = filtered_search(
            [&](SearchOptions asked, std::uint64_t before, std::uint64_t after) {
              EXPECT_NE(asked.filter, nullptr);
              return searcher_->search_with_context(std::move(asked), before, after);
            },
            std::move(request));
        ASSERT_TRUE(got) << got.error().message();
        expect_same_results(got->results, want);
        compared += want.size();
      }
    }
  }
  EXPECT_GT(compared, 20u);
}

// The edges the generated folder was built for, each asserted on its own so
// the model comparison above is known to have met them.
TEST_F(ContextWindows, EdgeCasesAreMet) {
  SearchOptions options;
  options.limit = 50;

  options.query = "uuid:short";  // the session "abcdef01" reads "abcdef01-2222" too
  auto shared_prefix = searcher_->search_with_context(options, 0, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(shared_prefix) << shared_prefix.error().message();
  ASSERT_FALSE(shared_prefix->empty());
  for (const SearchResult& r : *shared_prefix) EXPECT_EQ(r.session_total, 12u) << r.hit.uuid;

  options.query = "uuid:latershort";  // the session "fedcba02" reads "fedcba02-3333" too, ranked after it
  auto later = searcher_->search_with_context(options, std::numeric_limits<std::uint64_t>::max(),
                                              std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(later) << later.error().message();
  ASSERT_FALSE(later->empty());
  for (const SearchResult& r : *later) {
    SCOPED_TRACE(r.hit.uuid);
    EXPECT_EQ(r.session_total, 8u);
    std::vector<std::string> order;
    for (const SearchHit& m : r.context) order.push_back(m.uuid);
    EXPECT_EQ(order, (std::vector<std::string>{"latershort-0", "laterlong-0", "latershort-1", "laterlong-1",
                                               "latershort-2", "laterlong-2", "latershort-3", "laterlong-3"}));
  }

  options.query = "uuid:upper";  // no message reads back under the upper-case id
  auto upper = searcher_->search_with_context(options, 2, 2);
  ASSERT_TRUE(upper);
  ASSERT_FALSE(upper->empty());
  for (const SearchResult& r : *upper) {
    EXPECT_EQ(r.session_total, 1u);
    EXPECT_EQ(r.context.size(), 1u);
  }

  options.query = "needle";
  options.limit = 100;
  auto needles = searcher_->search_with_context(options, 1, 1);
  ASSERT_TRUE(needles);
  ASSERT_EQ(needles->size(), 54u);
  for (const SearchResult& r : *needles) {
    SCOPED_TRACE(r.hit.uuid);
    EXPECT_EQ(r.session_total, 5000u);
    const bool holds_hit = std::any_of(r.context.begin(), r.context.end(),
                                       [&](const SearchHit& m) { return m.uuid == r.hit.uuid; });
    if (r.hit.uuid == "long-05044") {
      EXPECT_FALSE(holds_hit) << "widened around the message of its sequence number";
      ASSERT_EQ(r.context.size(), 3u);
      EXPECT_EQ(r.context[1].uuid, "long-04944");
    } else if (r.hit.uuid == "long-05090") {
      ASSERT_EQ(r.context.size(), 1u) << "no message of its sequence number was read";
      EXPECT_TRUE(holds_hit);
    } else {
      EXPECT_TRUE(holds_hit);
    }
  }
}

// A message of several megabytes costs a search only what its results show:
// with a truncation length, what a search carries of it is cut (with "…")
// just past what a result shows, so the shown text is the same as from the
// whole message; with none (0), the whole message is carried and shown. The
// messages around it are untouched.
TEST(HugeMessage, SearchCarriesWhatIsShown) {
  testing::TempDir dir;
  const fs::path cache_dir = dir / "cache";
  auto index = ConversationIndex::create(cache_dir);
  ASSERT_TRUE(index) << index.error().message();
  const std::string id = "4a4a4a4a-1111-4222-8333-444444444444";
  std::string huge;
  while (huge.size() < (std::size_t{3} << 20)) huge += "docker compose \u00e9t\u00e9  \n";
  huge += "lastword";
  std::vector<ConversationMessage> messages;
  for (int k = 0; k < 7; ++k) {
    messages.push_back(message(id, fmt::format("m{}", k), static_cast<std::uint64_t>(k),
                               k % 2 ? MessageType::Assistant : MessageType::User,
                               k == 3 ? huge : fmt::format("docker line {}", k), k));
  }
  ASSERT_TRUE(index->build_message_documents(messages, "/logs/huge.jsonl"));
  ASSERT_TRUE(index->commit());
  auto cache = CacheManager::load(cache_dir);
  ASSERT_TRUE(cache);
  auto searcher = ConversationSearcher::open(cache_dir, *cache);
  ASSERT_TRUE(searcher) << searcher.error().message();

  for (const std::uint64_t truncate : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{300}}) {
    SCOPED_TRACE(truncate);
    SearchOptions options;
    options.query = "docker";
    options.limit = 10;
    options.shown_chars = truncate;
    auto results = searcher->search_with_context(options, 2, 2);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 7u);
    const DisplayOptions display{.truncate_length = truncate, .include_thinking = true, .include_tools = true};
    std::size_t cut = 0;
    for (std::size_t k = 0; k < results->size(); ++k) {
      SearchResult whole = (*results)[k];
      if (whole.hit.uuid == "m3") whole.hit.content = huge;
      for (SearchHit& entry : whole.context) {
        const std::string& original = messages[std::stoul(entry.uuid.substr(1))].content;
        const std::string& carried = entry.content;
        if (truncate == 0 || original.size() <= truncate) {
          EXPECT_EQ(carried, original) << "a message the results show whole is carried whole";
        } else {
          EXPECT_LE(carried.size(), 4 * (truncate + 1) + 3);
          ASSERT_TRUE(carried.ends_with("\u2026"));
          EXPECT_TRUE(original.starts_with(std::string_view(carried).substr(0, carried.size() - 3)));
        }
        if (entry.uuid == "m3") ++cut;
        entry.content = original;
      }
      const std::string shown = format_search_result((*results)[k], k, display);
      EXPECT_EQ(shown, format_search_result(whole, k, display));
      if (truncate == 0 && (*results)[k].hit.uuid == "m3") {
        EXPECT_NE(shown.find("\u00e9t\u00e9 lastword\n"), std::string::npos) << "the whole message is shown";
      }
    }
    EXPECT_EQ(cut, 5u) << "the windows of m1 to m5 hold the huge message";
  }
  auto full = searcher->messages_by_ids(std::vector<std::string>{"m3"});
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ(full->front().content, huge) << "reads by id give the whole text";
  auto session = searcher->session_messages(id);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->size(), 7u);
  EXPECT_EQ((*session)[3].content, huge) << "a session read gives the whole text";
}

// A session loaded from its log carries the parser's own tags, whether they
// are worked out or remembered from an earlier load.
TEST(SessionLoading, RememberedTagsAreTheParsersTags) {
  testing::TempHome home(testing::HomeLogs::Sample);
  std::size_t sessions = 0, tagged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home.data_dir())) {
    if (entry.path().extension() != ".jsonl" || entry.path().string().find("subagents") != std::string::npos) continue;
    auto parsed = parse_conversation_file(true, entry.path());
    ASSERT_TRUE(parsed);
    for (int round = 0; round < 2; ++round) {
      auto loaded = load_session_messages(home / "cache", entry.path().stem().string());
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->messages, *parsed) << entry.path() << " round " << round;
    }
    ++sessions;
    for (const auto& m : *parsed) tagged += m.technologies.empty() && m.tools_mentioned.empty() ? 0 : 1;
  }
  EXPECT_GT(sessions, 0u);
  EXPECT_GT(tagged, 0u);
}

}  // namespace
}  // namespace threadseek
