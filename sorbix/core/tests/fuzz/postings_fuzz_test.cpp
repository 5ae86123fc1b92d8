// Damaged postings under every kind of query a search and a session read
// run: a term, a phrase, a sloppy phrase, a prefix, a range, and the session
// read of the context windows (the pieces of a session id intersected, alone
// and with a content term). The index has terms of many blocks, so damage
// reaches skip entries, packed blocks and tails. Damage: bits flipped in the
// postings (.idx), positions (.pos) and term (.term) files, in the skip data
// of the longest terms, cuts of those files (each with its checksum made to
// match, as damage the checksum cannot see would be), and postings read
// with another record option than they were written with (a field's options
// lost from meta.json). Each case runs in a child under a watchdog: it must
// end with an answer or an error, never hang, never stop.
//
// Cases are seeded and the same on every run; SORBIX_FUZZ_ROUNDS multiplies
// their number.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "../directory/temp_dir.h"
#include "fuzz/fuzz_support.h"
#include "query/fuzzy_term_query.h"
#include "sorbix/collector/top_docs.h"
#include "sorbix/index/index.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/query_parser.h"
#include "sorbix/query/term_query.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/search/searcher.h"

namespace sorbix::fuzz {
namespace {

using index::Index;
using index::IndexBuilder;
using schema::Field;
using schema::IndexRecordOption;

constexpr std::uint32_t kDocs = 3000;
constexpr std::uint32_t kSessions = 5;

schema::Schema long_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  (void)b.add_text_field("session_id", text);
  (void)b.add_text_field("content", text);
  schema::NumericOptions num;
  num.indexed = true;
  num.fast = true;
  (void)b.add_u64_field("num", num);
  schema::DateOptions date;
  date.fast = true;
  (void)b.add_date_field("when", date);
  return std::move(b).build();
}

// Sessions of 600 messages share their middle pieces, so that the session
// read intersects terms of several blocks each.
std::string session_of(std::uint32_t i) {
  const std::uint32_t s = i % kSessions;
  return "s" + std::to_string(s) + "aa-g" + std::to_string(s % 2) + "-tovran";
}

struct LongIndex {
  directory::testing::TempDir dir;

  LongIndex() {
    index::IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = IndexBuilder().schema(long_schema()).settings(settings).create_in_dir(dir.path());
    EXPECT_TRUE(index) << index.error().display();
    auto w = index->writer_with_num_threads(1, 50'000'000);
    EXPECT_TRUE(w) << w.error().display();
    const schema::Schema& schema = index->schema();
    const Field session = *schema.get_field("session_id");
    const Field content = *schema.get_field("content");
    const Field num = *schema.get_field("num");
    const Field when = *schema.get_field("when");
    for (std::uint32_t i = 0; i < kDocs; ++i) {
      schema::Document d;
      d.add_text(session, session_of(i));
      // Rarer words in gaps of a few hundred documents give wide blocks.
      std::string text = "the docker image w" + std::to_string(i % 7) + " build";
      if (i % 97 == 0) text += " rare";
      d.add_text(content, text);
      d.add_u64(num, i % 11);
      d.add_date(when, DateTime::from_timestamp_nanos(static_cast<std::int64_t>(1'700'000'000 + i) * 1'000'000'000));
      EXPECT_TRUE(w->add_document(std::move(d)));
    }
    EXPECT_TRUE(w->commit());
  }
};

const LongIndex& long_index() {
  use_memory_tmpdir();
  static const LongIndex* p = new LongIndex();  // NOLINT: lives for the test program
  return *p;
}

// The session read of the context windows: the dashed pieces of a session
// id, each a term, intersected.
std::unique_ptr<query::Query> session_read(Field field, std::string_view id, std::unique_ptr<query::Query> also) {
  std::vector<std::unique_ptr<query::Query>> clauses;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = id.find('-', start);
    const std::string_view piece = id.substr(start, dash == std::string_view::npos ? id.npos : dash - start);
    clauses.push_back(std::make_unique<query::TermQuery>(schema::Term::from_field_text(field, piece), IndexRecordOption::Basic));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (also) clauses.push_back(std::move(also));
  return std::make_unique<query::BooleanQuery>(query::BooleanQuery::intersection(std::move(clauses)));
}

// What the queries gave: the hits found, and the first failure (an error
// is an answer too, but not on the sound index).
struct Outcome {
  std::size_t found = 0;
  std::string failure;
};

// Every query kind, by score and by a fast field (unscored).
Outcome run_queries(const std::filesystem::path& dir) {
  Outcome out;
  auto index = Index::open_in_dir(dir);
  if (!index) return {0, "open: " + index.error().display()};
  auto reader = index->reader_builder().reload_policy(reader::ReloadPolicy::Manual).build();
  if (!reader) return {0, "reader: " + reader.error().display()};
  const search::Searcher searcher = reader->searcher();
  const schema::Schema& schema = index->schema();
  const auto session = schema.get_field("session_id");
  const auto content = schema.get_field("content");
  if (!session || !content) return {0, "fields missing"};
  const query::QueryParser parser(schema, {*content, *session}, index->tokenizers());
  std::vector<std::pair<std::string, std::unique_ptr<query::Query>>> queries;
  std::vector<std::string> texts = {"docker", "rare AND w3", "\"docker image\"", "\"the image\"~2",
                                    "\"docker ima\"*", "num:[2 TO 8]", "rare AND num:[0 TO 5]", "tovran AND w1"};
  // A field read with another record option refuses phrases: the other
  // queries still run.
  auto fail = [&out](std::string text) {
    if (out.failure.empty()) out.failure = std::move(text);
  };
  for (const std::string& text : texts) {
    if (auto q = parser.parse_query(text)) {
      queries.emplace_back(text, std::move(*q));
    } else {
      fail("parse " + text);
    }
  }
  // A prefix of terms, walked in the term dictionary.
  queries.emplace_back("prefix ima", std::make_unique<query::FuzzyTermQuery>(query::FuzzyTermQuery::new_prefix(
                                         schema::Term::from_field_text(*content, "ima"), 0, true)));
  for (std::uint32_t s = 0; s < kSessions; ++s) {
    queries.emplace_back("session " + session_of(s), session_read(*session, session_of(s), nullptr));
    // And the session's messages that hold a word.
    auto with = parser.parse_query("w" + std::to_string(s));
    if (!with) return {0, "parse w"};  // a term parses whatever the record option
    queries.emplace_back("session " + session_of(s) + " AND w" + std::to_string(s),
                         session_read(*session, session_of(s), std::move(*with)));
  }
  for (const auto& [text, q] : queries) {
    auto top = collector::TopDocs::with_limit(1000);
    if (!top) return {0, "collector"};
    auto by_score = searcher.search_with_executor_by_score(*q, *top);
    auto by_field = searcher.search_with_executor_by_field(*q, top->order_by_fast_field("when", index::Order::Desc));
    if (by_score && by_field && !by_score->empty() && by_field->size() == by_score->size()) {
      out.found += by_score->size();
    } else {
      fail(text + ": " + (by_score ? by_field ? "no hits" : by_field.error().display() : by_score.error().display()));
    }
  }
  return out;
}

[[noreturn]] void child(const std::filesystem::path& dir) {
  alarm(30);  // the child's own watchdog, should the parent's fail
  (void)run_queries(dir);
  _exit(0);
}

struct Case {
  std::string what;
  std::string file;  // name of the damaged file
  std::vector<char> bytes;
};

std::vector<std::string> names_ending(const directory::testing::TempDir& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const std::string& name : dir.names()) {
    if (name.ends_with(suffix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int rounds() {
  const char* env = std::getenv("SORBIX_FUZZ_ROUNDS");
  const int n = env ? std::atoi(env) : 1;
  return n > 0 ? n : 1;
}

// The byte ranges of the skip data of the index's longest terms in its
// postings file: where the term's bytes, read through the reader, sit in
// the file.
std::vector<std::pair<std::size_t, std::size_t>> skip_ranges(const std::vector<char>& file) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto index = Index::open_in_dir(long_index().dir.path());
  if (!index) return out;
  auto reader = index->reader_builder().reload_policy(reader::ReloadPolicy::Manual).build();
  if (!reader) return out;
  const search::Searcher searcher = reader->searcher();
  const schema::Schema& schema = index->schema();
  struct Word {
    const char* field;
    const char* text;
  };
  for (const Word w : {Word{"content", "docker"}, Word{"content", "w3"}, Word{"content", "rare"},
                       Word{"session_id", "tovran"}, Word{"session_id", "g1"}, Word{"session_id", "s2aa"}}) {
    for (const auto& segment : searcher.segment_readers()) {
      auto inverted = segment.inverted_index(*schema.get_field(w.field));
      if (!inverted) continue;
      auto info = (*inverted)->terms().get(w.text);
      if (!info || !*info) continue;
      auto bytes = (*inverted)->read_raw_postings(**info);
      if (!bytes || bytes->size() < 2) continue;
      const auto* first = reinterpret_cast<const char*>(bytes->data());
      const auto at = std::search(file.begin(), file.end(), first, first + bytes->size());
      if (at == file.end()) continue;
      // The skip length VInt, then the skip data.
      std::size_t len = 0, shift = 0, i = 0;
      for (; i < bytes->size(); ++i, shift += 7) {
        len |= static_cast<std::size_t>(bytes->data()[i] & 0x7F) << shift;
        if (bytes->data()[i] & 0x80) break;
      }
      const auto begin = static_cast<std::size_t>(at - file.begin());
      out.emplace_back(begin, std::min(begin + i + 1 + len, file.size()));
    }
  }
  return out;
}

// meta.json with every field's record option `from` replaced by `to`.
std::string with_record_option(std::string text, std::string_view from, std::string_view to) {
  const std::string key = "\"record\"";
  const std::string value = "\"" + std::string(from) + "\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::size_t v = text.find_first_not_of(" \t\n\r:", at + key.size());
    if (v != std::string::npos && text.compare(v, value.size(), value) == 0) {
      text.replace(v, value.size(), "\"" + std::string(to) + "\"");
    }
  }
  return text;
}

std::vector<Case> damage_cases() {
  const LongIndex& p = long_index();
  std::mt19937 rng(2024);
  std::vector<Case> cases;
  const int n = rounds();
  for (const char* suffix : {".idx", ".pos", ".term"}) {
    for (const std::string& name : names_ending(p.dir, suffix)) {
      const std::vector<char> original = read_file(p.dir.path() / name);
      const std::size_t body = body_len(original);
      if (body == 0) continue;
      auto flip_at = [&](std::size_t pos, const std::string& where) {
        Case c{"", name, original};
        const int bit = static_cast<int>(rng() % 8);
        c.bytes[pos] = static_cast<char>(c.bytes[pos] ^ (1 << bit));
        refoot(c.bytes, body);
        c.what = "flip bit " + std::to_string(bit) + " at " + std::to_string(pos) + where;
        cases.push_back(std::move(c));
      };
      for (int i = 0; i < 10 * n; ++i) flip_at(rng() % body, "");
      if (std::string_view(suffix) == ".idx") {
        const auto ranges = skip_ranges(original);
        EXPECT_FALSE(ranges.empty()) << "no skip data found in " << name;
        for (int i = 0; i < 24 * n && !ranges.empty(); ++i) {
          const auto [from, to] = ranges[rng() % ranges.size()];
          flip_at(from + rng() % (to - from), " (skip data)");
        }
      }
      for (int i = 0; i < 3 * n; ++i) {
        const std::size_t keep = rng() % body;
        Case c{"body cut to " + std::to_string(keep), name,
               std::vector<char>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(keep))};
        refoot(c.bytes, keep);
        cases.push_back(std::move(c));
      }
    }
  }
  // Postings read with another record option: every field's option in
  // meta.json replaced by another valid one.
  const std::vector<char> meta = read_file(p.dir.path() / "meta.json");
  const std::string text(meta.begin(), meta.end());
  for (const char* option : {"basic", "freq"}) {
    const std::string changed = with_record_option(text, "position", option);
    EXPECT_NE(changed, text);
    cases.push_back({std::string("postings read as \"") + option + "\"", "meta.json", {changed.begin(), changed.end()}});
  }
  return cases;
}

// The queries answer on the sound index, so the damaged runs test the roads
// they claim to.
TEST(PostingsFuzzControl, EveryQueryAnswersOnTheSoundIndex) {
  const Outcome outcome = run_queries(long_index().dir.path());
  EXPECT_EQ(outcome.failure, "");
  EXPECT_GT(outcome.found, std::size_t{kDocs});
}

TEST(PostingsFuzz, DamagedPostingsEndEveryQuery) {
  const LongIndex& p = long_index();
  for (const Case& c : damage_cases()) {
    directory::testing::TempDir work;
    // A case takes well under a second; the bound only catches a hang.
    const std::string failure =
        run_damaged_copy(p.dir.path(), work.path(), c.file, c.bytes, std::chrono::seconds(20), child);
    EXPECT_TRUE(failure.empty()) << c.file << ", " << c.what << ": " << failure;
  }
}

}  // namespace
}  // namespace sorbix::fuzz
