// The record files of the cache folder keep their bytes: texts written by
// earlier versions are read back, and written again byte for byte.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "threadseek/base/record_file.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"

namespace threadseek {
namespace {

const std::string kListedFolders =
    "threadseek listed folders 1\n"
    "root 2049 77 16:/home/u/projects\n"
    "folder 2049 80 1700000000.5 1700000001.250000000 2 5:-home\n"
    "f 8:s1.jsonl\n"
    "d 3:sub\n"
    "folder 2049 81 1700000002.0 1700000003.999999999 1 9:-home/sub\n"
    "f 11:agent.jsonl\n"
    "end 2 cc64ccca3b48343b\n";

const std::string kCheckedSegments =
    "threadseek checked segments 2\n"
    "file 2049 77 900 1700000000.5 1700000001.250000000 9:a.0.1.del\n"
    "file 2049 80 0 0.0 0.999999999 11:with\nline.x\n"
    "end 2 3f56d559801aeeb3\n";

// The second log settled: what a read of it saw (modification and change
// times), the first not.
const std::string kLogOffsets =
    "threadseek log offsets 6\n"
    "commit 42\n"
    "log 2049 12 900 1700000000 7 850 9 0 ff00 - 10:/p/a.jsonl\n"
    "log 2049 13 10 1700000005 1 10 1 1 1 1700000005.250000000 1700000006.5 15:/p/with space.x\n"
    "end 2 171194cf7a21d06a\n";

// The same record in the version before, which named the parser settings
// its lines were made with: read with them.
const std::string kLogOffsetsVersion5 =
    "threadseek log offsets 5\n"
    "commit 42 1 2000 5000\n"
    "log 2049 12 900 1700000000 7 850 9 0 ff00 - 10:/p/a.jsonl\n"
    "log 2049 13 10 1700000005 1 10 1 1 1 1700000005.250000000 1700000006.5 15:/p/with space.x\n"
    "end 2 ceb58a0908afe9e1\n";

// The same record in the version before, which knew no settled log: read
// with none settled.
const std::string kLogOffsetsVersion4 =
    "threadseek log offsets 4\n"
    "commit 42 1 2000 5000\n"
    "log 2049 12 900 1700000000 7 850 9 0 ff00 10:/p/a.jsonl\n"
    "log 2049 13 10 1700000005 1 10 1 1 1 15:/p/with space.x\n"
    "end 2 41ec9a243a3e5eec\n";

// A sound record of the version before, of the same layout, whose checksums
// were XXH3-64 of each prefix as one stream.
const std::string kLogOffsetsVersion3 =
    "threadseek log offsets 3\n"
    "commit 42 1 2000 5000\n"
    "log 2049 12 900 1700000000 7 850 9 0 ff00 10:/p/a.jsonl\n"
    "log 2049 13 10 1700000005 1 10 1 1 1 15:/p/with space.x\n"
    "end 2 738ea5ebc523d887\n";

// A sound record of the version before, whose checksum covered only a window
// of the bytes before each offset.
const std::string kLogOffsetsVersion2 =
    "threadseek log offsets 2\n"
    "commit 42 1 2000 5000\n"
    "log 2049 12 900 1700000000 7 850 9 0 ab12 ff00 10:/p/a.jsonl\n"
    "log 2049 13 10 1700000005 1 10 1 1 0 1 15:/p/with space.x\n"
    "end 2 aa75e73919c86d86\n";

// Two logs whose paths sort otherwise by their bytes ("-" before "/") than
// by their components, as the cache keeps them: in the byte order earlier
// versions wrote, in the path order written now, and the second path named
// twice (once with a doubled "/").
const std::string kLogOffsetsByteOrder =
    "threadseek log offsets 4\n"
    "commit 42 1 2000 5000\n"
    "log 2049 21 300 1700000010 3 300 4 0 abc 20:/p/-home-a-b/x.jsonl\n"
    "log 2049 20 200 1700000009 2 200 3 0 def 18:/p/-home-a/y.jsonl\n"
    "end 2 2e2fdb1b6bb34629\n";
const std::string kLogOffsetsPathOrder =
    "threadseek log offsets 6\n"
    "commit 42\n"
    "log 2049 20 200 1700000009 2 200 3 0 def - 18:/p/-home-a/y.jsonl\n"
    "log 2049 21 300 1700000010 3 300 4 0 abc - 20:/p/-home-a-b/x.jsonl\n"
    "end 2 cf0e5f445606792f\n";
const std::string kLogOffsetsPathTwice =
    "threadseek log offsets 4\n"
    "commit 42 1 2000 5000\n"
    "log 2049 20 200 1700000009 2 200 3 0 def 18:/p/-home-a/y.jsonl\n"
    "log 2049 22 100 1700000008 1 100 1 0 1 19:/p/-home-a//y.jsonl\n"
    "end 2 0fce49318edc1eae\n";

TEST(RecordBytes, ListedFoldersRoundTripByteForByte) {
  auto decoded = ListedFolders::decode(kListedFolders);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 2u);
  EXPECT_EQ(decoded->encode(), kListedFolders);
}

TEST(RecordBytes, CheckedSegmentsRoundTripByteForByte) {
  const std::vector<CheckedSegmentFile> files = {
      {"a.0.1.del", FileIdentity{.dev = 2049, .ino = 77, .size = 900, .mtime = {1700000000, 5},
                                 .ctime = {1700000001, 250000000}}},
      {"with\nline.x", FileIdentity{.dev = 2049, .ino = 80, .size = 0, .mtime = {0, 0}, .ctime = {0, 999999999}}},
  };
  EXPECT_EQ(encode_checked_segments(files), kCheckedSegments);
  EXPECT_EQ(decode_checked_segments(kCheckedSegments), files);
}

// A log on device 2049 with its inode, size, modification second, entries,
// offset, lines, whether its tail is kept and its prefix checksum.
LogOffset log_on_2049(std::uint64_t inode, std::uint64_t size, std::int64_t modified, std::uint64_t entries,
                      std::uint64_t offset, std::uint64_t lines, bool tail_kept, std::uint64_t prefix_checksum) {
  return LogOffset{.device = 2049, .inode = inode, .size = size, .modified = modified, .entry_count = entries,
                   .offset = offset, .lines = lines, .tail_kept = tail_kept, .prefix_checksum = prefix_checksum,
                   .settled = std::nullopt};
}

// The record of commit 42.
LogOffsets offsets_at_42(std::initializer_list<std::pair<const std::string, LogOffset>> logs) {
  LogOffsets offsets;
  offsets.opstamp = 42;
  for (const auto& [path, log] : logs) offsets.logs[path] = log;
  return offsets;
}

// The settings the records of older versions in these tests name: tagging
// on, limits of 2000 / 5000.
const ParserSettings kOlderSettings{.tagging = true, .tool_input_max_chars = 2000, .tool_result_max_chars = 5000};

TEST(RecordBytes, LogOffsetsRoundTripByteForByte) {
  LogOffsets offsets = offsets_at_42({
      {"/p/a.jsonl", log_on_2049(12, 900, 1700000000, 7, 850, 9, false, 0xff00)},
      {"/p/with space.x", log_on_2049(13, 10, 1700000005, 1, 10, 1, true, 1)},
  });
  // Version 4 is read with its settings, none of its logs settled, and
  // written as version 6, without them.
  auto earlier = LogOffsets::decode(kLogOffsetsVersion4);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->older_settings, kOlderSettings);
  EXPECT_EQ(earlier->logs, offsets.logs);
  EXPECT_EQ(earlier->opstamp, offsets.opstamp);
  offsets.logs["/p/with space.x"].settled = FileIdentity{
      .dev = 2049, .ino = 13, .size = 10, .mtime = {1700000005, 250000000}, .ctime = {1700000006, 5}};
  EXPECT_EQ(offsets.encode(), kLogOffsets);
  EXPECT_EQ(LogOffsets::decode(kLogOffsets), offsets);
  // Version 5 is read with its settings and its settled logs.
  earlier = LogOffsets::decode(kLogOffsetsVersion5);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->older_settings, kOlderSettings);
  earlier->older_settings.reset();
  EXPECT_EQ(*earlier, offsets);
  EXPECT_EQ(earlier->encode(), kLogOffsets);
  // Refused whole, never read as the new form: each grown log is read whole
  // once.
  EXPECT_FALSE(LogOffsets::decode(kLogOffsetsVersion2));
  EXPECT_FALSE(LogOffsets::decode(kLogOffsetsVersion3));
}

// The record keys its logs as the cache does: it is written in the cache's
// order of paths, a record written in byte order still reads (and is
// written again in path order), and one path named twice, however spelled,
// is refused.
TEST(RecordBytes, LogOffsetsAreInPathOrderAndReadInByteOrder) {
  const LogOffsets offsets = offsets_at_42({
      {"/p/-home-a-b/x.jsonl", log_on_2049(21, 300, 1700000010, 3, 300, 4, false, 0xabc)},
      {"/p/-home-a/y.jsonl", log_on_2049(20, 200, 1700000009, 2, 200, 3, false, 0xdef)},
  });
  EXPECT_EQ(offsets.encode(), kLogOffsetsPathOrder);
  EXPECT_EQ(LogOffsets::decode(kLogOffsetsPathOrder), offsets);
  auto earlier = LogOffsets::decode(kLogOffsetsByteOrder);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->older_settings, kOlderSettings);
  earlier->older_settings.reset();
  EXPECT_EQ(*earlier, offsets);
  EXPECT_EQ(earlier->encode(), kLogOffsetsPathOrder);
  EXPECT_FALSE(LogOffsets::decode(kLogOffsetsPathTwice));
  EXPECT_TRUE(offsets.logs.contains("/p/-home-a//y.jsonl"));
}

// A record of offsets that is not exactly one this program writes (or
// wrote, in a version still read) is refused whole, whatever its seal:
// each text below is sealed as a sound one would be.
TEST(RecordBytes, LogOffsetsRefuseEveryTextNotOfTheirForm) {
  const std::string line = "log 2049 12 900 1700000000 7 850 9 0 ff00 - 10:/p/a.jsonl\n";
  const auto sealed = [](std::string body, std::size_t items) {
    seal_record(body, items);
    return body;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"another record", kCheckedSegments},
      {"a later version", sealed("threadseek log offsets 7\ncommit 42\n" + line, 1)},
      {"version 6 naming settings", sealed("threadseek log offsets 6\ncommit 42 1 2000 5000\n" + line, 1)},
      {"version 5 without settings", sealed("threadseek log offsets 5\ncommit 42\n" + line, 1)},
      {"no commit line", sealed("threadseek log offsets 6\n" + line, 1)},
      {"a line out of its form", sealed("threadseek log offsets 6\ncommit 42\nlog 2049 12 900\n", 1)},
      {"a tail neither 0 nor 1", sealed("threadseek log offsets 6\ncommit 42\n"
                                        "log 2049 12 900 1700000000 7 850 9 2 ff00 - 10:/p/a.jsonl\n",
                                        1)},
      {"a count that is not the lines'", sealed("threadseek log offsets 6\ncommit 42\n" + line, 2)},
      {"cut before its end line", "threadseek log offsets 6\ncommit 42\n" + line},
      {"bytes after its end line", sealed("threadseek log offsets 6\ncommit 42\n" + line, 1) + "x"},
  };
  for (const Case& c : cases) EXPECT_FALSE(LogOffsets::decode(c.text)) << c.what;
  // The sound text the cases are made from reads.
  EXPECT_TRUE(LogOffsets::decode(sealed("threadseek log offsets 6\ncommit 42\n" + line, 1)));
}

// Each record refuses a text whose closing line does not seal its bytes.
TEST(RecordBytes, AnyChangedByteIsRefused) {
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, kListedFolders.size() - 3}) {
    std::string listed = kListedFolders;
    listed[at] ^= 1;
    EXPECT_FALSE(ListedFolders::decode(listed)) << at;
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{35}, kCheckedSegments.size() - 3}) {
    std::string checked = kCheckedSegments;
    checked[at] ^= 1;
    EXPECT_FALSE(decode_checked_segments(checked)) << at;
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{50}, kLogOffsets.size() - 3}) {
    std::string offsets = kLogOffsets;
    offsets[at] ^= 1;
    EXPECT_FALSE(LogOffsets::decode(offsets)) << at;
  }
}

}  // namespace
}  // namespace threadseek
