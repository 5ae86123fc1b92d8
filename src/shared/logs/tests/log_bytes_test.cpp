// The checksum of a log's first bytes and the reads that prove them: fed in
// any pieces it is the checksum of the whole, it is made of the digests of
// fixed pieces as its definition says, and a log is read on past its prefix
// only when it is the same file beginning with the same bytes, the pieces of
// a long prefix checked on several threads.

#include "threadseek/logs/log_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "threadseek/logs/discovery.h"
#include "threadseek/testing/temp_dir.h"
#include "xxh3_avx2.h"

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

// The checksum by its definition, from the bytes alone: XXH3-64 of each
// piece's XXH3-64 in order, then of the length, 8 bytes little-endian each.
std::uint64_t checksum_by_definition(std::string_view bytes) {
  std::vector<std::uint64_t> words;
  for (std::size_t at = 0; at < bytes.size(); at += kLogChecksumPieceBytes) {
    const std::string_view piece = bytes.substr(at, kLogChecksumPieceBytes);
    words.push_back(XXH3_64bits(piece.data(), piece.size()));
  }
  words.push_back(bytes.size());
  std::string encoded;
  for (const std::uint64_t word : words) {
    for (int shift = 0; shift < 64; shift += 8) encoded.push_back(static_cast<char>(word >> shift));
  }
  return XXH3_64bits(encoded.data(), encoded.size());
}

TEST(LogChecksum, IsTheChecksumOfItsPiecesDigestsFedInAnyPieces) {
  constexpr std::size_t P = kLogChecksumPieceBytes;
  const std::string bytes = random_bytes(3 * P + P / 2);
  std::mt19937_64 random(13);
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, P - 1, P, P + 1, 2 * P, 3 * P + 1, bytes.size()}) {
    const std::string_view prefix = std::string_view(bytes).substr(0, length);
    EXPECT_EQ(log_checksum(prefix), checksum_by_definition(prefix)) << length;
    // Fed in pieces that end on either side of each piece boundary.
    LogChecksum streamed;
    for (std::size_t at = 0; at < length;) {
      const std::size_t piece = std::min<std::size_t>(length - at, random() % (P + 2) + 1);
      streamed.update(prefix.substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(streamed.digest(), log_checksum(prefix)) << length;
  }
}

// The AVX2 build of XXH3's update, which the checks take where the processor
// has it, gives the library's hash of the whole, whatever pieces it is fed
// in: lengths on either side of XXH3's short-input limit (240 bytes), its
// stripe (64), its buffer (256) and its block (1,024), fed in pieces that end
// on either side of them too.
TEST(LogChecksum, Avx2UpdateGivesTheLibrarysHash) {
  if (!log_bytes_internal::xxh3_avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  const std::string bytes = random_bytes(300'000);
  const std::size_t lengths[] = {0, 1, 63, 64, 65, 240, 241, 255, 256, 257, 1023, 1024, 1025, 4097, 65'536 + 3, 300'000};
  const std::size_t feeds[] = {1, 63, 64, 65, 255, 256, 257, 1024, 1025, 100'000, 300'000};
  struct FreeState {
    void operator()(XXH3_state_t* state) const noexcept { XXH3_freeState(state); }
  };
  const std::unique_ptr<XXH3_state_t, FreeState> state(XXH3_createState());
  ASSERT_NE(state, nullptr);
  for (const std::size_t length : lengths) {
    for (const std::size_t feed : feeds) {
      if (feed > length && feed != feeds[0]) continue;
      ASSERT_EQ(XXH3_64bits_reset(state.get()), XXH_OK);
      for (std::size_t at = 0; at < length; at += feed) {
        log_bytes_internal::xxh3_update_avx2(state.get(), bytes.data() + at, std::min(feed, length - at));
      }
      EXPECT_EQ(XXH3_64bits_digest(state.get()), XXH3_64bits(bytes.data(), length)) << length << " in pieces of " << feed;
    }
  }
}

// A random log of several pieces, checked against random prefixes of the
// bytes kept when they were recorded, as they are, grown, cut short and with
// one byte changed at each piece boundary (and one before and after it), in
// the first, a middle and the last piece: a prefix is proven exactly when the
// file begins with the kept bytes, and the checksum carried on over the rest
// is that of the whole file from scratch.
TEST(LogBytes, ModelOfPrefixChecksAgainstTheKeptBytes) {
  constexpr std::size_t P = kLogChecksumPieceBytes;
  TempDir dir;
  const auto log = dir / "s.jsonl";
  std::mt19937_64 random(17);
  const std::size_t size = 3 * P + random() % P + 1;
  std::string kept(size, '\0');
  for (char& c : kept) c = static_cast<char>(random());
  std::set<std::size_t> lengths = {0, 1, P - 1, P, P + 1, 2 * P, 2 * P + 1, 3 * P, size - 1, size};
  for (int i = 0; i < 3; ++i) lengths.insert(random() % (size + 1));
  std::vector<std::size_t> edits = {0, P / 2, P + P / 2, size - 1};
  for (std::size_t boundary = P; boundary < size; boundary += P) {
    for (const std::size_t at : {boundary - 1, boundary, boundary + 1}) edits.push_back(at);
  }
  std::vector<std::pair<std::string, std::string>> files = {
      {"as kept", kept},
      {"grown", kept + "one more line\n"},
      {"cut short", kept.substr(0, 2 * P + 5)},
  };
  std::map<std::size_t, std::uint64_t> recorded_checksums;
  for (const std::size_t length : lengths) {
    recorded_checksums[length] = log_checksum(std::string_view(kept).substr(0, length));
  }
  for (const std::size_t at : edits) {
    std::string changed = kept + "more\n";
    changed[at] ^= 0x20;
    files.emplace_back(fmt::format("byte {} changed, grown", at), std::move(changed));
  }
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    testing::write_file(log, text);
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    const std::uint64_t whole = checksum_by_definition(text);
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(length);
      const std::string_view recorded = std::string_view(kept).substr(0, length);
      const LogPrefix prefix{.device = static_cast<std::uint64_t>(info.st_dev),
                             .inode = static_cast<std::uint64_t>(info.st_ino),
                             .length = length,
                             .checksum = recorded_checksums.at(length)};
      const bool same = text.size() >= length && std::memcmp(text.data(), recorded.data(), length) == 0;
      auto read = read_log_past_prefix(log, prefix);
      ASSERT_TRUE(read) << read.error().message();
      ASSERT_EQ(read->has_value(), same);
      EXPECT_EQ(log_bytes_as_recorded(log, prefix), same && text.size() == length);
      if (!same) continue;
      EXPECT_TRUE(std::string_view((*read)->bytes.bytes) == std::string_view(text).substr(length));
      (*read)->checksum.update((*read)->bytes.bytes);
      EXPECT_EQ((*read)->checksum.digest(), whole);
    }
  }
}

// A sighting settles a log only when any later write must show another
// change time: one older than the clock read before the stat, on a file
// system that keeps fine times and with a fraction of a second; else one
// two seconds older than it.
TEST(LogSighting, SettlesOnlyWhenALaterWriteMustMoveTheChangeTime) {
  TempDir dir;
  const std::filesystem::path log = dir / "s.jsonl";
  std::ofstream(log) << "{}\n";
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  const bool fine = local_file_system(fd);
  const struct {
    const char* name;
    timespec changed;
    timespec clock;
    bool settles;
  } cases[] = {
      {"a nanosecond before the clock", {1700000000, 500}, {1700000000, 501}, fine},
      {"in the clock's tick", {1700000000, 500}, {1700000000, 500}, false},
      {"after the clock", {1700000001, 0}, {1700000000, 999999999}, false},
      {"a whole second, a moment before", {1700000000, 0}, {1700000000, 5}, false},
      {"a whole second, a second before", {1700000000, 0}, {1700000001, 5}, false},
      {"a whole second, two seconds before", {1700000000, 0}, {1700000002, 999999999}, false},
      {"a whole second, past two seconds", {1700000000, 0}, {1700000003, 0}, true},
      {"long before the clock", {1600000000, 7}, {1700000000, 0}, true},
  };
  for (const auto& c : cases) {
    info.st_ctim = c.changed;
    const LogSighting seen = sight_log(fd, info, c.clock);
    EXPECT_EQ(seen.settles, c.settles) << c.name;
    EXPECT_EQ(seen.identity, file_identity(info)) << c.name;
  }
  ::close(fd);
}

}  // namespace
}  // namespace threadseek
