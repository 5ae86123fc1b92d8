// Damaged index files, met by every road a program takes through an index:
// opening it and checking its files (as "index status" does), a search with
// its stored documents and fast fields, a merge of all its segments and an
// indexing pass (deletes, adds, a commit). Every file of a small index is
// damaged in turn: bytes flipped (in the body, in the footer, and in the
// body with the checksum made to match, as damage the checksum cannot see
// would be), and cut short. Each damaged copy is read in a child process;
// the child may meet clear errors, but must end normally: no stop, no
// sanitizer report, no endless loop.
//
// The positions are a seeded subset, the same on every run, so that a
// failure repeats; the test names the file, the kind of damage and the
// position.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "indexer/index_merger.h"
#include "indexer/segment_fixture.h"
#include "indexer/segment_serializer.h"
#include "sorbix/collector/top_docs.h"
#include "sorbix/common/crc32.h"
#include "sorbix/common/version.h"
#include "sorbix/directory/footer.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/query/query_parser.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/search/searcher.h"

// A damaged length must not turn into an allocation of gigabytes: under
// ASan such a request is reported (and fails the child) instead of being
// granted lazily.
extern "C" const char* __asan_default_options();  // NOLINT: sanitizer hook
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024:allocator_may_return_null=0"; }

namespace sorbix::indexer {
namespace {

using namespace testing;  // NOLINT: the fixture's vocabulary
using namespace fuzz;  // NOLINT: the damage helpers

struct Fields {
  Field id{0}, body{1}, group{2}, num{3}, when{4};
};

schema::Schema fuzz_schema(Fields& f) {
  schema::SchemaBuilder b;
  schema::TextOptions raw;
  raw.indexing = schema::TextFieldIndexing{IndexRecordOption::Basic, false, "raw"};
  raw.stored = true;
  raw.fast = schema::FastFieldTextOptions::enabled(true);
  f.id = b.add_text_field("id", raw);
  f.body = b.add_text_field("body", text_options(IndexRecordOption::WithFreqsAndPositions, true));
  schema::TextOptions group = raw;
  group.fast = schema::FastFieldTextOptions::enabled(false);
  f.group = b.add_text_field("group", group);
  f.num = b.add_u64_field("num", numeric_options(true, true, true, true));
  schema::DateOptions date;
  date.indexed = true;
  date.fast = true;
  date.stored = true;
  f.when = b.add_date_field("when", date);
  return std::move(b).build();
}

Document fuzz_doc(const Fields& f, std::uint64_t i) {
  Document d;
  d.add_text(f.id, "d" + std::to_string(i));
  d.add_text(f.body, "message " + std::to_string(i) + " about w" + std::to_string(i % 7) + " and the docker image");
  d.add_text(f.group, "g" + std::to_string(i % 3));
  d.add_u64(f.num, i * 37 % 11);
  d.add_date(f.when, DateTime::from_timestamp_nanos(static_cast<std::int64_t>(1'700'000'000 + i) * 1'000'000'000));
  return d;
}

// Two committed segments, one with a deletes file.
struct Pristine {
  directory::testing::TempDir dir;
  Fields fields;

  Pristine() {
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    settings.docstore_blocksize = 512;  // several store blocks and skip entries
    auto index = IndexBuilder().schema(fuzz_schema(fields)).settings(settings).create_in_dir(dir.path());
    EXPECT_TRUE(index) << index.error().display();
    auto w = index->writer_with_num_threads(1, 15'000'000);
    EXPECT_TRUE(w) << w.error().display();
    for (std::uint64_t i = 0; i < 150; ++i) EXPECT_TRUE(w->add_document(fuzz_doc(fields, i)));
    EXPECT_TRUE(w->commit());
    for (std::uint64_t i = 150; i < 200; ++i) EXPECT_TRUE(w->add_document(fuzz_doc(fields, i)));
    w->delete_term(schema::Term::from_field_text(fields.group, "g1"));
    EXPECT_TRUE(w->commit());
  }
};

const Pristine& pristine() {
  use_memory_tmpdir();
  static const Pristine* p = new Pristine();  // NOLINT: lives for the test program
  return *p;
}

// ---- what the child does ----

// The number of hits found (the sound index's count is checked below).
std::size_t search(const Index& index) {
  auto reader = index.reader_builder().reload_policy(reader::ReloadPolicy::Manual).build();
  if (!reader) return 0;
  const search::Searcher searcher = reader->searcher();
  const schema::Schema& schema = index.schema();
  // A damaged meta.json may name other fields; the program checks its
  // fields before it builds a parser, and so does this.
  const auto body = schema.get_field("body");
  const auto id = schema.get_field("id");
  if (!body || !id) return 0;
  const query::QueryParser parser(schema, {*body, *id}, index.tokenizers());
  std::size_t found = 0;
  for (const char* text : {"docker image", "w3 OR d17", "\"the docker\"", "num:[2 TO 8]", "when:>2023-11-14T22:14:00Z"}) {
    auto q = parser.parse_query(text);
    if (!q) continue;
    auto top = collector::TopDocs::with_limit(20);
    if (!top) continue;
    if (auto hits = searcher.search_with_executor_by_score(**q, *top)) {
      for (const auto& [score, address] : *hits) found += searcher.doc(address).has_value() ? 1 : 0;
    }
    if (auto hits = searcher.search_with_executor_by_field(**q, top->order_by_fast_field("when", index::Order::Desc))) {
      found += hits->size();
    }
  }
  for (const SegmentReader& segment : searcher.segment_readers()) read_everything(segment);
  return found;
}

// A merge of every committed segment, as a background merge writes it, but
// without the checksum test in front: the readers themselves must hold
// against damage the checksum does not see. Merged twice: on one thread, and
// spread over threads in term ranges of a term or two.
bool merge(const Index& index) {
  auto metas = index.load_metas();
  if (!metas || metas->segments.empty()) return false;
  std::vector<index::Segment> segments;
  for (const SegmentMeta& m : metas->segments) segments.push_back(index.segment(m));
  bool merged = true;
  for (const MergeParallelism& spread : {MergeParallelism{1, 1, false}, MergeParallelism{3, 1, true}}) {
    auto merger = IndexMerger::open(index.schema(), index.settings(), segments);
    if (!merger) return false;
    merger->set_parallelism(spread);
    auto serializer = SegmentSerializer::for_segment(index.new_segment(), true);
    if (!serializer) return false;
    merged = merger->write(std::move(*serializer)).has_value() && merged;
  }
  return merged;
}

// The start-up pass of the program: the documents of one source deleted,
// new ones added, a commit (deletes applied to every segment, meta.json,
// garbage collection, merges considered).
bool indexing_pass(const Index& index) {
  auto w = index.writer_with_num_threads(1, 15'000'000);
  if (!w) return false;
  Fields f;
  (void)fuzz_schema(f);
  w->delete_term(schema::Term::from_field_text(f.group, "g2"));
  for (std::uint64_t i = 500; i < 505; ++i) (void)w->add_document(fuzz_doc(f, i));
  return w->commit().has_value();
}

[[noreturn]] void child(const std::filesystem::path& dir) {
  alarm(60);  // an endless loop ends the child with SIGALRM
  if (auto index = Index::open_in_dir(dir)) {
    (void)index->check_files();
    (void)search(*index);
    (void)merge(*index);
    (void)indexing_pass(*index);
  }
  // Searching what the pass left, as the next program run would.
  if (auto again = Index::open_in_dir(dir)) (void)search(*again);
  _exit(0);
}

// ---- damage ----

struct Damage {
  std::string what;
  std::vector<char> bytes;
};

// Per file: every damaged copy costs a child process that opens, searches,
// merges and commits under the sanitizers (about a second of processor
// time), and CI runs the whole suite on two cores.
constexpr int kBodyFlips = 8;
constexpr int kFooterFlips = 2;
constexpr int kCuts = 4;

// A seeded subset of damages of one file: flips in the body (half of them
// with the checksum made to match), flips in the footer, and cuts.
std::vector<Damage> damages_of(const std::vector<char>& original, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::size_t body = body_len(original);
  const bool footed = body != original.size();
  std::vector<Damage> out;
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  for (int i = 0; i < kBodyFlips && body > 0; ++i) {
    Damage d{"", original};
    const std::size_t pos = pick(body);
    const int bit = static_cast<int>(rng() % 8);
    d.bytes[pos] = static_cast<char>(d.bytes[pos] ^ (1 << bit));
    const bool refooted = footed && i % 2 == 1;
    if (refooted) refoot(d.bytes, body);
    d.what = "flip bit " + std::to_string(bit) + " at " + std::to_string(pos) + (refooted ? " (checksum matched)" : "");
    out.push_back(std::move(d));
  }
  for (int i = 0; i < kFooterFlips && footed; ++i) {
    Damage d{"", original};
    const std::size_t pos = body + pick(original.size() - body);
    d.bytes[pos] = static_cast<char>(d.bytes[pos] ^ 0x20);
    d.what = "flip in footer at " + std::to_string(pos);
    out.push_back(std::move(d));
  }
  for (int i = 0; i < kCuts; ++i) {
    const std::size_t keep = i == 0 ? 0 : pick(original.size());
    Damage d{"cut to " + std::to_string(keep), std::vector<char>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(keep))};
    // Half of the cuts keep a valid footer after the shortened body.
    if (footed && i % 2 == 1 && keep < body) {
      d.bytes.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(keep));
      refoot(d.bytes, keep);
      d.what = "body cut to " + std::to_string(keep) + " (checksum matched)";
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Runs every damage of the files whose names end with `suffix`.
void fuzz_files(std::string_view suffix) {
  const Pristine& p = pristine();
  std::vector<std::string> names;
  for (const std::string& name : p.dir.names()) {
    if (name.ends_with(suffix) && !name.ends_with(".lock")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty()) << suffix;
  for (const std::string& name : names) {
    const std::vector<char> original = read_file(p.dir.path() / name);
    const auto seed = static_cast<std::uint32_t>(std::hash<std::string_view>{}(suffix) ^ original.size());
    for (const Damage& damage : damages_of(original, seed)) {
      directory::testing::TempDir work;
      const std::string failure =
          run_damaged_copy(p.dir.path(), work.path(), name, damage.bytes, std::chrono::seconds(50), child);
      EXPECT_TRUE(failure.empty()) << name << ", " << damage.what << ": " << failure;
    }
  }
}

// ---- meta.json: every bit and every cut ----
//
// A meta.json damaged by one flipped bit or cut short must never give other
// answers than the sound index does: it is refused when the index is
// opened (the program rebuilds it from the logs, with its warning), its
// schema is not the sound one (the program's schema comparison rebuilds
// it), the check of the files finds the damage (the program names the
// rebuild), or the searches give exactly the sound answers.

// What the searches of the child give: every hit with its stored document,
// and each segment's counts.
struct Answers {
  std::vector<collector::ScoredHits> by_score;
  std::vector<collector::FieldHits> by_time;
  std::vector<Document> documents;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // max_doc, num_docs
  friend bool operator==(const Answers&, const Answers&) = default;
};

Result<Answers> answers(const Index& index) {
  SORBIX_ASSIGN_OR_RETURN(auto&& reader, index.reader_builder().reload_policy(reader::ReloadPolicy::Manual).build());
  const search::Searcher searcher = reader.searcher();
  const schema::Schema& schema = index.schema();
  SORBIX_ASSIGN_OR_RETURN(auto&& body, schema.get_field("body"));
  SORBIX_ASSIGN_OR_RETURN(auto&& id, schema.get_field("id"));
  const query::QueryParser parser(schema, {body, id}, index.tokenizers());
  Answers out;
  for (const SegmentReader& segment : searcher.segment_readers()) out.counts.emplace_back(segment.max_doc(), segment.num_docs());
  for (const char* text : {"docker image", "w3 OR d17", "\"the docker\"", "num:[2 TO 8]", "group:g0 OR group:g1",
                           "when:>2023-11-14T22:14:00Z"}) {
    auto q = parser.parse_query(text);
    if (!q) return std::unexpected(SorbixError::invalid_argument(text));
    SORBIX_ASSIGN_OR_RETURN(auto&& top, collector::TopDocs::with_limit(300));
    SORBIX_ASSIGN_OR_RETURN(auto&& scored, searcher.search_with_executor_by_score(**q, top));
    for (const auto& [score, address] : scored) {
      SORBIX_ASSIGN_OR_RETURN(auto&& doc, searcher.doc(address));
      out.documents.push_back(std::move(doc));
    }
    out.by_score.push_back(std::move(scored));
    SORBIX_ASSIGN_OR_RETURN(auto&& by_time,
                            searcher.search_with_executor_by_field(**q, top.order_by_fast_field("when", index::Order::Desc)));
    out.by_time.push_back(std::move(by_time));
  }
  return out;
}

// How the child met a damaged meta.json: its exit status.
enum MetaOutcome : int {
  kSameAnswers = 0,
  kRefusedAtOpen = 10,
  kOtherSchema = 11,
  kDamageFound = 12,
  kDamageWhileSearching = 13,
  kDifferentAnswers = 20,
  kOtherFailure = 21,
};

[[noreturn]] void meta_child(const std::filesystem::path& dir, const Answers& sound, const schema::Schema& sound_schema) {
  alarm(30);  // an endless loop ends the child with SIGALRM
  auto index = Index::open_in_dir(dir);
  if (!index) _exit(index.error().data_corruption() != nullptr ? kRefusedAtOpen : kOtherFailure);
  if (!(index->schema() == sound_schema)) _exit(kOtherSchema);
  auto damaged = index->check_files();
  if (!damaged) _exit(kOtherFailure);
  if (!damaged->empty()) _exit(kDamageFound);
  auto found = answers(*index);
  if (!found) _exit(found.error().data_corruption() != nullptr ? kDamageWhileSearching : kOtherFailure);
  _exit(*found == sound ? kSameAnswers : kDifferentAnswers);
}

std::string meta_outcome_text(int status) {
  if (!WIFEXITED(status)) return describe(status);
  switch (WEXITSTATUS(status)) {
    case kSameAnswers: return "the sound answers";
    case kRefusedAtOpen: return "refused at open";
    case kOtherSchema: return "another schema";
    case kDamageFound: return "damage found by the check";
    case kDamageWhileSearching: return "damage met while searching";
    case kDifferentAnswers: return "OTHER ANSWERS than the sound index";
    case kOtherFailure: return "a failure that names no damage";
    default: return describe(status);
  }
}

// Every flipped bit and every cut is read as the program reads meta.json; a
// damaged text that still decodes is opened and searched in a child. CI
// runs a seeded sample of those children; SORBIX_META_FUZZ_ALL=1 runs every
// one.
TEST(MetaFuzz, EveryBitAndCutIsRefusedOrAnswersAsTheSoundIndex) {
  const Pristine& p = pristine();
  const std::vector<char> original = read_file(p.dir.path() / "meta.json");
  ASSERT_GT(original.size(), 100U);
  auto sound_index = Index::open_in_dir(p.dir.path());
  ASSERT_TRUE(sound_index) << sound_index.error().display();
  auto sound = answers(*sound_index);
  ASSERT_TRUE(sound) << sound.error().display();
  ASSERT_GT(sound->documents.size(), 50U);

  std::vector<Damage> decodable;
  std::size_t refused = 0;
  auto consider = [&](Damage damage) {
    const std::string_view text(damage.bytes.data(), damage.bytes.size());
    if (index::parse_index_meta(text)) {
      decodable.push_back(std::move(damage));
    } else {
      ++refused;
    }
  };
  for (std::size_t pos = 0; pos < original.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      Damage d{"flip bit " + std::to_string(bit) + " at " + std::to_string(pos), original};
      d.bytes[pos] = static_cast<char>(d.bytes[pos] ^ (1 << bit));
      consider(std::move(d));
    }
  }
  for (std::size_t keep = 0; keep < original.size(); ++keep) {
    consider(Damage{"cut to " + std::to_string(keep),
                    std::vector<char>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(keep))});
  }
  const char* all = std::getenv("SORBIX_META_FUZZ_ALL");
  const bool every = all != nullptr && std::string_view(all) == "1";
  constexpr std::size_t kSampled = 120;  // children under the sanitizers on two cores: seconds
  if (!every && decodable.size() > kSampled) {
    std::mt19937 rng(20240611);
    std::shuffle(decodable.begin(), decodable.end(), rng);
    decodable.resize(kSampled);
  }
  std::map<std::string, std::size_t> outcomes;
  for (const Damage& damage : decodable) {
    directory::testing::TempDir work;
    for (const std::string& other : p.dir.names()) std::filesystem::copy_file(p.dir.path() / other, work.path() / other);
    write_file(work.path() / "meta.json", damage.bytes);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) meta_child(work.path(), *sound, sound_index->schema());
    std::string stacks;
    const int status = wait_child(pid, std::chrono::seconds(50), stacks);
    ASSERT_NE(status, -1);
    const bool sound_outcome = stacks.empty() && WIFEXITED(status) && WEXITSTATUS(status) < kDifferentAnswers;
    EXPECT_TRUE(sound_outcome) << "meta.json, " << damage.what << ": " << meta_outcome_text(status)
                               << (stacks.empty() ? "" : ", after hanging; its threads:\n" + stacks);
    ++outcomes[meta_outcome_text(status)];
  }
  std::string summary = std::to_string(refused) + " refused by the reader";
  for (const auto& [what, count] : outcomes) summary += ", " + std::to_string(count) + " " + what;
  std::printf("meta.json damages: %s\n", summary.c_str());
}

// The child's work on the sound index succeeds at every step, so the
// damaged runs below test the roads they claim to.
TEST(IndexFuzzControl, EveryStepSucceedsOnTheSoundIndex) {
  const Pristine& p = pristine();
  directory::testing::TempDir work;
  for (const std::string& name : p.dir.names()) std::filesystem::copy_file(p.dir.path() / name, work.path() / name);
  auto index = Index::open_in_dir(work.path());
  ASSERT_TRUE(index) << index.error().display();
  auto damaged = index->check_files();
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->empty());
  EXPECT_GT(search(*index), 20U);
  EXPECT_TRUE(merge(*index));
  EXPECT_TRUE(indexing_pass(*index));
  EXPECT_GT(search(*Index::open_in_dir(work.path())), 20U);
  const std::vector<std::string> names = p.dir.names();
  for (const char* suffix : {".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store", ".del"}) {
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); }))
        << suffix;
  }
}

class IndexFuzz : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexFuzz, DamagedFilesNeverStopTheProgram) { fuzz_files(GetParam()); }

INSTANTIATE_TEST_SUITE_P(EveryFile, IndexFuzz,
                         ::testing::Values(".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store", ".del",
                                           "meta.json", ".managed.json"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name;
                           for (const char c : std::string_view(param.param)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace sorbix::indexer
