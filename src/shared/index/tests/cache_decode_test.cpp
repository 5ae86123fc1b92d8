// The direct reader of the cache file against the generic one (the model):
// wherever the direct reader gives metadata, the generic reader gives the same;
// the forms the program writes are read directly; and every fault reads as
// the generic reader words it. The writer against the streaming JSON writer
// it replaced (the model): the same bytes for every metadata.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "sorbix/json/json.h"
#include "threadseek/base/text.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek {
namespace {
namespace fs = std::filesystem;

// Both readers over `text`: the same metadata, or (direct giving up) the
// public reader failing or succeeding exactly as the generic one does.
void expect_agree(std::string_view text, bool direct_expected = false) {
  const std::optional<CacheMetadata> direct = cache_metadata_from_json_direct(text);
  const Result<CacheMetadata> generic = cache_metadata_from_json_generic(text);
  const Result<CacheMetadata> chosen = cache_metadata_from_json(text);
  if (direct_expected) {
    EXPECT_TRUE(direct) << "the direct reader gave up on: " << text;
  }
  if (direct) {
    ASSERT_TRUE(generic) << "direct accepted what the generic reader refuses (" << generic.error().message()
                         << "): " << text;
    EXPECT_EQ(*direct, *generic) << text;
  }
  ASSERT_EQ(chosen.has_value(), generic.has_value()) << text;
  if (generic) {
    EXPECT_EQ(*chosen, *generic) << text;
  } else {
    EXPECT_EQ(chosen.error().message(), generic.error().message()) << text;
  }
}

sorbix::DateTime nanos(std::int64_t n) { return sorbix::DateTime::from_timestamp_nanos(n); }

// Metadata with every kind of text the writer escapes or passes through.
CacheMetadata random_metadata(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {
      "a", "proj", "-home-dev-x", "é", "日本", "😀", "\"", "\\", "\n", "\t", "\x01", "\x1f", " ", "/", "\x7f",
      "\u2028", "ﬀ"};
  auto text = [&](std::size_t max_pieces) {
    std::string out;
    const std::size_t n = 1 + rng() % max_pieces;
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
    return out;
  };
  auto time = [&](bool whole) {
    const std::int64_t seconds = static_cast<std::int64_t>(rng() % 2'000'000'000);
    std::int64_t fraction = 0;
    if (!whole) {
      switch (rng() % 4) {
        case 0: fraction = 0; break;
        case 1: fraction = static_cast<std::int64_t>(rng() % 1000) * 1'000'000; break;
        case 2: fraction = static_cast<std::int64_t>(rng() % 1'000'000) * 1000; break;
        default: fraction = static_cast<std::int64_t>(rng() % 1'000'000'000); break;
      }
    }
    return nanos(seconds * 1'000'000'000 + fraction);
  };
  CacheMetadata metadata;
  const std::size_t files = rng() % 6;
  for (std::size_t f = 0; f < files; ++f) {
    FileMetadata file;
    file.size = rng() % 3 == 0 ? rng() : rng() % 100000;
    file.modified = time(true);
    file.indexed_at = time(false);
    file.entry_count = rng() % 5000;
    const std::size_t sessions = rng() % 3;
    for (std::size_t s = 0; s < sessions; ++s) file.conversation_counts[text(3)] = rng() % 100;
    file.counts_backfilled = rng() % 2 == 0;
    metadata.indexed_files[fs::path("/home/dev/.tovran/projects/" + text(4) + "/" + text(2) + ".jsonl")] = file;
  }
  if (rng() % 2 == 0) metadata.last_full_scan = time(false);
  metadata.total_entries = rng() % 2 == 0 ? rng() : 0;
  const std::size_t sessions = rng() % 4;
  for (std::size_t s = 0; s < sessions; ++s) metadata.session_counts[text(3)] = rng();
  if (rng() % 3 != 0) {
    metadata.document_settings =
        ParserSettings{.tagging = rng() % 2 == 0, .tool_input_max_chars = rng() % 3 == 0 ? rng() : rng() % 1000,
                       .tool_result_max_chars = rng() % 3 == 0 ? rng() : rng() % 5000};
  }
  for (const auto& entry : metadata.indexed_files) {
    if (rng() % 2 == 0) metadata.logs_to_read_again.insert(entry.first);
  }
  return metadata;
}

TEST(CacheMetadataDirectReader, ReadsWhatTheWriterWritesAsTheGenericReaderDoes) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    const CacheMetadata metadata = random_metadata(rng);
    const std::string text = *cache_metadata_to_json(metadata);
    const auto direct = cache_metadata_from_json_direct(text);
    ASSERT_TRUE(direct) << text;
    EXPECT_EQ(*direct, metadata) << text;
    expect_agree(text, true);
  }
}

TEST(CacheMetadataDirectReader, EdgeFormsAgreeWithTheGenericReader) {
  constexpr const char* kFile =
      R"("size":1,"modified":"2025-01-02T03:04:05Z","indexed_at":"2025-01-02T03:05:00.5Z","entry_count":2)";
  auto with_file = [&](std::string key, std::string extra = "") {
    return R"({"indexed_files":{)" + key + ":{" + kFile + extra + R"(}},"total_entries":2})";
  };
  struct Case {
    std::string text;
    bool direct;  // the direct reader reads it itself
  };
  const std::vector<Case> cases = {
      // Escapes and Unicode in keys and values.
      {with_file(R"("\/a\\b\"c\n\t\b\f\r.jsonl")"), true},
      {with_file(R"("\u00e9\u65e5\ud83d\ude00\u0000.jsonl")"), true},
      {with_file("\"caf\xc3\xa9\xf0\x9f\x98\x80.jsonl\""), true},
      {with_file(R"("\uD83D\uDE00")"), true},
      {with_file(R"("\ud83d")"), false},         // lone leading surrogate
      {with_file(R"("\ude00")"), false},         // lone trailing surrogate
      {with_file(R"("\ud83d\u0041")"), false},  // leading surrogate, then no trailing one
      {with_file(R"("\x")"), false},
      {with_file(R"("\u12G4")"), false},
      {with_file("\"a\x01\""), false},                    // raw control character
      {with_file("\"\xc3\""), false},                     // truncated UTF-8
      {with_file("\"\xed\xa0\x80\""), false},             // a surrogate written as UTF-8
      {with_file("\"\xc0\xaf\""), false},                 // overlong
      {with_file("\"\xf4\x90\x80\x80\""), false},         // above U+10FFFF
      {with_file(R"("\u0073ize")", ""), true},            // an escaped key is an ordinary path
      // Keys: order, unknown ones of every kind, missing and repeated ones.
      {R"({"total_entries":3,"session_counts":{"b":1,"a":2},"indexed_files":{},"last_full_scan":null})", true},
      {with_file("\"p\"", R"(,"extra":[1,-2,{"x":[true,false,null,"s"]},[]],"more":{})"), true},
      {with_file("\"p\"", R"(,"extra":1.5)"), false},
      {with_file("\"p\"", R"(,"extra":1e400)"), false},
      {with_file("\"p\"", R"(,"extra":-01)"), false},
      {with_file("\"p\"", R"(,"extra":[1,])"), false},
      {with_file("\"p\"", R"(,"size":2)"), false},
      {with_file("\"p\"", R"(,"conversation_counts":{"s":1,"s":4},"counts_backfilled":true)"), true},
      {with_file("\"p\"", R"(,"conversation_counts":{"s":-1})"), false},
      {with_file("\"p\"", R"(,"conversation_counts":[])"), false},
      {with_file("\"p\"", R"(,"counts_backfilled":null)"), false},
      {with_file("\"p\"", R"(,"counts_backfilled":1)"), false},
      {R"({"indexed_files":{"p":{"size":1,"modified":"2025-01-02T03:04:05Z","entry_count":2}},"total_entries":0})",
       false},
      {R"({"indexed_files":{"a":{)" + std::string(kFile) + R"(},"a":{)" + kFile +
           R"(,"entry_count":9}},"total_entries":0})",
       false},
      {R"({"indexed_files":{"/a//b":{)" + std::string(kFile) + R"(},"/a/b":{)" + kFile +
           R"(}},"total_entries":0})",
       true},  // one path by its components: the first key stays, the last value counts
      {R"({"indexed_files":{"x":[1,"2025-01-02T03:04:05Z","2025-01-02T03:04:05Z",3]},"total_entries":0})", false},
      {R"(["x"])", false},
      // Values of the wrong kind or out of range.
      {R"({"indexed_files":{},"total_entries":-1})", false},
      {R"({"indexed_files":{},"total_entries":1.0})", false},
      {R"({"indexed_files":{},"total_entries":18446744073709551615})", true},
      {R"({"indexed_files":{},"total_entries":18446744073709551616})", false},
      {R"({"indexed_files":{},"total_entries":007})", false},
      {R"({"indexed_files":{},"total_entries":"7"})", false},
      {R"({"indexed_files":[],"total_entries":0})", false},
      {R"({"indexed_files":{},"total_entries":0,"last_full_scan":"yesterday"})", false},
      {R"({"indexed_files":{},"total_entries":0,"last_full_scan":"2025-01-02T03:04:05+02:00"})", true},
      {R"({"indexed_files":{},"total_entries":0,"last_full_scan":5})", false},
      {with_file("\"p\"").replace(with_file("\"p\"").find("2025-01-02T03:04:05Z"), 20, "2025-13-02T03:04:05Z"), false},
      // Damaged text.
      {"", false},
      {"   ", false},
      {"\xef\xbb\xbf{}", false},
      {R"({"indexed_files":{},"total_entries":0} x)", false},
      {R"({"indexed_files":{},"total_entries":0,})", false},
      {R"({"indexed_files":{},"total_entries":0)", false},
      {R"({"indexed_files":{} "total_entries":0})", false},
      {R"({"indexed_files" {},"total_entries":0})", false},
      {R"({indexed_files:{},"total_entries":0})", false},
      {" \t\r\n{ \"indexed_files\" : { } , \"total_entries\" : 0 } \n", true},
      {R"({"indexed_files":{},"total_entries":0,"deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
       false},
      // The settings of the documents and the logs to read again.
      {R"({"indexed_files":{},"total_entries":0,"document_settings":{"tool_result_max_chars":5,)"
       R"("enable_tagging":false,"tool_input_max_chars":0,"later":[1,{}]},"logs_to_read_again":["b","a","/x//y"]})",
       true},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":null,"logs_to_read_again":[]})", true},
      {R"({"indexed_files":{},"total_entries":0,"logs_to_read_again":["a","a","/x//y","/x/y"]})", true},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":{"enable_tagging":true,)"
       R"("tool_input_max_chars":1}})",
       false},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":{"enable_tagging":1,)"
       R"("tool_input_max_chars":1,"tool_result_max_chars":1}})",
       false},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":{"enable_tagging":true,)"
       R"("tool_input_max_chars":-1,"tool_result_max_chars":1}})",
       false},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":{"enable_tagging":true,"enable_tagging":true,)"
       R"("tool_input_max_chars":1,"tool_result_max_chars":1}})",
       false},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":[true,1,2]})", false},
      {R"({"indexed_files":{},"total_entries":0,"document_settings":null,"document_settings":null})", false},
      {R"({"indexed_files":{},"total_entries":0,"logs_to_read_again":["a",]})", false},
      {R"({"indexed_files":{},"total_entries":0,"logs_to_read_again":[1]})", false},
      {R"({"indexed_files":{},"total_entries":0,"logs_to_read_again":"a"})", false},
      {R"({"indexed_files":{},"total_entries":0,"logs_to_read_again":null})", false},
  };
  for (const Case& c : cases) expect_agree(c.text, c.direct);
}

// Every cut and many one-byte changes of a real file: the public reader gives
// exactly what the generic reader gives, text of the error included.
TEST(CacheMetadataDirectReader, DamagedFilesFailAsWithTheGenericReader) {
  std::mt19937_64 rng(11);
  CacheMetadata metadata;
  while (metadata.indexed_files.size() < 2 || metadata.session_counts.empty()) metadata = random_metadata(rng);
  const std::string text = *cache_metadata_to_json(metadata);
  for (std::size_t cut = 0; cut < text.size(); ++cut) expect_agree(text.substr(0, cut));
  const std::string replacements = "{}[]\":,\\ 0-9.eatn\x01\xff";
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char c : replacements) {
      std::string changed = text;
      changed[at] = c;
      expect_agree(changed);
    }
    std::string removed = text;
    removed.erase(at, 1);
    expect_agree(removed);
  }
}

// The writer the cache file had before its hand-written one: the streaming
// pretty JSON writer and fmt for the times. Its bytes are the file's format.
std::string model_time(sorbix::DateTime time) {
  const sorbix::CivilDateTime c = time.to_civil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (c.nanosecond != 0) {
    if (c.nanosecond % 1'000'000 == 0) {
      out += fmt::format(".{:03}", c.nanosecond / 1'000'000);
    } else if (c.nanosecond % 1'000 == 0) {
      out += fmt::format(".{:06}", c.nanosecond / 1'000);
    } else {
      out += fmt::format(".{:09}", c.nanosecond);
    }
  }
  out += 'Z';
  return out;
}

void model_counts(sorbix::json::Writer& w, const std::map<std::string, std::uint64_t>& counts) {
  w.begin_object();
  for (const auto& [key, count] : counts) w.key(key).value(count);
  w.end_object();
}

std::optional<std::string> model_to_json(const CacheMetadata& metadata) {
  std::string out;
  sorbix::json::Writer w(out, {.pretty = true});
  w.begin_object();
  w.key("indexed_files").begin_object();
  for (const auto& [key, file] : metadata.indexed_files) {
    if (!is_valid_utf8(key)) return std::nullopt;
    w.key(key).begin_object();
    w.key("size").value(file.size);
    w.key("modified").value(model_time(file.modified));
    w.key("indexed_at").value(model_time(file.indexed_at));
    w.key("entry_count").value(file.entry_count);
    w.key("conversation_counts");
    model_counts(w, file.conversation_counts);
    w.key("counts_backfilled").value(file.counts_backfilled);
    w.end_object();
  }
  w.end_object();
  w.key("last_full_scan");
  if (metadata.last_full_scan) {
    w.value(model_time(*metadata.last_full_scan));
  } else {
    w.null();
  }
  w.key("total_entries").value(metadata.total_entries);
  w.key("session_counts");
  model_counts(w, metadata.session_counts);
  if (metadata.document_settings) {
    w.key("document_settings").begin_object();
    w.key("enable_tagging").value(metadata.document_settings->tagging);
    w.key("tool_input_max_chars").value(metadata.document_settings->tool_input_max_chars);
    w.key("tool_result_max_chars").value(metadata.document_settings->tool_result_max_chars);
    w.end_object();
  }
  if (!metadata.logs_to_read_again.empty()) {
    w.key("logs_to_read_again").begin_array();
    for (const std::string& path : metadata.logs_to_read_again) {
      if (!is_valid_utf8(path)) return std::nullopt;
      w.value(path);
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

void expect_model_bytes(const CacheMetadata& metadata) {
  const std::optional<std::string> model = model_to_json(metadata);
  const Result<std::string> written = cache_metadata_to_json(metadata);
  ASSERT_EQ(written.has_value(), model.has_value()) << (model ? *model : std::string("(a path the model refuses)"));
  if (model) {
    EXPECT_EQ(*written, *model);
  } else {
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
  }
}

TEST(CacheMetadataWriter, WritesTheBytesOfTheStreamingWriter) {
  using sorbix::DateTime;
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Times with and without each length of fraction, the range's ends, the
  // epoch and the turns of a day, a year and a leap day.
  const std::vector<DateTime> times = {
      nanos(0),
      nanos(1),
      nanos(999'999'999),
      nanos(1'000'000),
      nanos(120'000'000),
      nanos(1'000),
      nanos(123'456'000),
      nanos(100),
      nanos(-1),
      nanos(-kSecond),
      nanos(951'782'400 * kSecond - 1),         // 2000-02-28T23:59:59.999999999Z
      nanos(951'868'800 * kSecond),             // 2000-03-01
      nanos(1'767'225'599 * kSecond + 5'000'000),  // 2025-12-31T23:59:59.005Z
      nanos(std::numeric_limits<std::int64_t>::min()),  // 1677
      nanos(std::numeric_limits<std::int64_t>::max()),  // 2262
      nanos(std::numeric_limits<std::int64_t>::min() / kSecond * kSecond),
      nanos(std::numeric_limits<std::int64_t>::max() / kSecond * kSecond),
  };
  std::vector<CacheMetadata> cases;
  cases.emplace_back();  // nothing at all: empty maps, no scan
  for (const DateTime& time : times) {
    CacheMetadata metadata;
    FileMetadata file;
    file.modified = time;
    file.indexed_at = time;
    metadata.indexed_files["/p/a.jsonl"] = file;
    metadata.last_full_scan = time;
    cases.push_back(std::move(metadata));
  }
  {
    // Paths and sessions with every character the writer escapes, numbers
    // at their ends, one empty and one full map of counts side by side.
    CacheMetadata metadata;
    FileMetadata empty_counts;
    empty_counts.size = std::numeric_limits<std::uint64_t>::max();
    empty_counts.counts_backfilled = false;
    metadata.indexed_files["/p/q\"uote\\back\nline\ttab\x01\x1f\x7f/é 日本😀.jsonl"] = empty_counts;
    FileMetadata counts;
    counts.entry_count = 10;
    counts.conversation_counts = {{"", 0}, {"s\"\\\b\f\r", 1}, {"u", std::numeric_limits<std::uint64_t>::max()}};
    counts.counts_backfilled = true;
    metadata.indexed_files["/p/b.jsonl"] = counts;
    metadata.indexed_files[""] = FileMetadata{};
    metadata.total_entries = std::numeric_limits<std::uint64_t>::max();
    metadata.session_counts = {{"\u2028", 3}, {"x", 0}};
    cases.push_back(std::move(metadata));
  }
  {
    CacheMetadata metadata;  // a path the file cannot hold
    metadata.indexed_files["/p/\xff.jsonl"] = FileMetadata{};
    cases.push_back(std::move(metadata));
  }
  {
    // Settings at the ends of their ranges, paths to read again with
    // characters the writer escapes, and one it cannot hold.
    CacheMetadata metadata;
    metadata.document_settings = ParserSettings{
        .tagging = false, .tool_input_max_chars = 0, .tool_result_max_chars = std::numeric_limits<std::uint64_t>::max()};
    metadata.logs_to_read_again = {"/p/q\"uote\\back\nline\x01.jsonl", "/p/é.jsonl", ""};
    cases.push_back(metadata);
    metadata.logs_to_read_again.insert("/p/\xfe.jsonl");
    cases.push_back(std::move(metadata));
  }
  for (const CacheMetadata& metadata : cases) expect_model_bytes(metadata);
  std::mt19937_64 rng(13);
  for (int round = 0; round < 300; ++round) expect_model_bytes(random_metadata(rng));
}

// The file goes out through a buffer a few dozen entries long: a save of a
// cache many times that size is the model's text byte for byte, and a save
// that fails half-way (a path the file cannot hold, after hundreds of entries
// were written) leaves the file before it untouched and no temporary.
TEST(CacheMetadataWriter, SavesTheSameBytesThroughItsBuffer) {
  testing::TempDir dir;
  CacheMetadata metadata;
  std::mt19937_64 rng(17);
  for (int i = 0; i < 3000; ++i) {
    FileMetadata file;
    file.size = rng();
    file.modified = nanos(static_cast<std::int64_t>(rng() % 2'000'000'000) * 1'000'000'000);
    file.indexed_at = nanos(static_cast<std::int64_t>(rng() % 2'000'000'000'000'000'000));
    file.entry_count = rng() % 1000;
    const std::string session = fmt::format("{:08x}-{:04x}-session", rng() % 0xffffffff, i);
    if (i % 5 != 0) file.conversation_counts[session] = file.entry_count;
    file.counts_backfilled = i % 7 != 0;
    metadata.indexed_files[fmt::format("/home/dev/.tovran/projects/-home-dev-p{}/{}\t{}.jsonl", i % 40, session,
                                       std::string(static_cast<std::size_t>(i % 90), 'x'))] = file;
    metadata.session_counts[session] = rng();
  }
  metadata.last_full_scan = nanos(1'700'000'000'123'456'789);
  auto cache = CacheManager::empty(dir / "cache");
  cache.metadata() = metadata;
  ASSERT_TRUE(cache.save());
  const std::string saved = testing::read_file(dir / "cache" / CacheManager::kFileName);
  ASSERT_GT(saved.size(), 500'000u);
  EXPECT_EQ(saved, *model_to_json(metadata));

  cache.metadata().indexed_files["/home/dev/.tovran/projects/zz/\xff.jsonl"] = FileMetadata{};
  auto failed = cache.save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(testing::read_file(dir / "cache" / CacheManager::kFileName), saved);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace threadseek
