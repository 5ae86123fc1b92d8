// The checksum of a log's first bytes and the reads that prove them: fed in
// any pieces it is the checksum of the whole, and a log is read on past its
// prefix only when it is the same file beginning with the same bytes.

#include "threadseek/logs/log_bytes.h"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "threadseek/testing/temp_dir.h"

namespace threadseek {
namespace {

using testing::TempDir;

// Bytes of every value, longer than the reads of the prefix, so that a
// prefix spans several of them and ends inside one.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(LogChecksum, AnyPiecesGiveTheChecksumOfTheWhole) {
  const std::string bytes = random_bytes(700'000);
  std::mt19937_64 random(11);
  for (int round = 0; round < 20; ++round) {
    const std::size_t length = random() % bytes.size();
    LogChecksum streamed;
    for (std::size_t at = 0; at < length;) {
      const std::size_t piece = std::min<std::size_t>(length - at, random() % 70'000);
      streamed.update(std::string_view(bytes).substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(streamed.digest(), log_checksum(std::string_view(bytes).substr(0, length))) << length;
  }
  EXPECT_NE(log_checksum("a"), log_checksum("b"));
}

TEST(LogBytes, ReadOnPastAProvenPrefixOnly) {
  TempDir dir;
  const auto log = dir / "s.jsonl";
  const std::string original = random_bytes(600'000);
  testing::write_file(log, original);
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  const std::uint64_t length = 550'001;
  const LogPrefix prefix{.device = static_cast<std::uint64_t>(info.st_dev),
                         .inode = static_cast<std::uint64_t>(info.st_ino),
                         .length = length,
                         .checksum = log_checksum(std::string_view(original).substr(0, length))};
  const std::string grown = original + "one more line\n";
  std::string changed = grown;
  changed[1234] ^= 1;
  const struct {
    const char* name;
    std::string text;
    bool other_inode;
    bool proven;
  } cases[] = {
      {"grown", grown, false, true},
      {"as it was", original, false, true},
      {"cut to the prefix", original.substr(0, length), false, true},
      {"shorter than the prefix", original.substr(0, length - 1), false, false},
      {"a byte changed far before the end", changed, false, false},
      {"the same bytes in another file", grown, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_inode) {
      testing::write_file(dir / "other", c.text);
      std::filesystem::rename(dir / "other", log);
    } else {
      testing::write_file(log, c.text);
    }
    auto read = read_log_past_prefix(log, prefix);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->has_value(), c.proven);
    EXPECT_EQ(log_bytes_as_recorded(log, prefix), c.proven && c.text.size() == length);
    if (!c.proven) continue;
    EXPECT_EQ((*read)->bytes.bytes, c.text.substr(length));
    EXPECT_EQ((*read)->bytes.begin, length);
    // Carried on over the rest, the checksum is that of the whole text.
    (*read)->checksum.update((*read)->bytes.bytes);
    EXPECT_EQ((*read)->checksum.digest(), log_checksum(c.text));
  }
  std::filesystem::remove(log);
  EXPECT_FALSE(read_log_past_prefix(log, prefix));
  EXPECT_FALSE(log_bytes_as_recorded(log, prefix));
}

}  // namespace
}  // namespace threadseek
