// The stored scanner database: the file's layout (round trip, every damage
// refused) and the scanner made from it (the same candidates as a compiled
// one; a damaged, truncated or foreign file compiled again and replaced).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tagging_internal.h"
#include "threadseek/logs/tagging.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek {
namespace {

using namespace tagging_detail;

ScannerFileKey sample_key() {
  return ScannerFileKey{.pattern_hash = 0x0123456789abcdefULL,
                        .library_version = "5.4.0 2023-01-01",
                        .tune = 7,
                        .cpu_features = 0x3c};
}

TEST(ScannerFile, RoundTrip) {
  for (const std::string& database : {std::string(), std::string("x"), std::string(4096, '\0') + "end"}) {
    const std::string file = encode_scanner_file(sample_key(), database);
    const auto decoded = decode_scanner_file(file, sample_key());
    ASSERT_TRUE(decoded.has_value()) << database.size();
    EXPECT_EQ(*decoded, database);
  }
}

TEST(ScannerFile, RefusesEveryDamage) {
  const std::string good = encode_scanner_file(sample_key(), "the serialized database bytes");
  // Every prefix is a truncated file; every flipped byte a damaged one.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_scanner_file(good.substr(0, n), sample_key())) << "prefix " << n;
    std::string flipped = good;
    flipped[n] = static_cast<char>(flipped[n] ^ 0x20);
    EXPECT_FALSE(decode_scanner_file(flipped, sample_key())) << "byte " << n;
  }
  EXPECT_FALSE(decode_scanner_file(good + "x", sample_key()));
  EXPECT_FALSE(decode_scanner_file("", sample_key()));
}

TEST(ScannerFile, RefusesAnotherKey) {
  const std::string good = encode_scanner_file(sample_key(), "db");
  struct Change {
    const char* what;
    void (*apply)(ScannerFileKey&);
  };
  const Change changes[] = {
      {"patterns", [](ScannerFileKey& k) { k.pattern_hash ^= 1; }},
      {"library version", [](ScannerFileKey& k) { k.library_version += "1"; }},
      {"tuning", [](ScannerFileKey& k) { k.tune += 1; }},
      {"processor features", [](ScannerFileKey& k) { k.cpu_features &= ~std::uint64_t{4}; }},
  };
  for (const Change& change : changes) {
    ScannerFileKey other = sample_key();
    change.apply(other);
    EXPECT_FALSE(decode_scanner_file(good, other)) << change.what;
  }
}

class StoredScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::uint64_t> masks;
    if (make_scanner_for_test({}, few_, texts_, masks) == ScannerOrigin::none) GTEST_SKIP() << "no scanner here";
  }

  // A scanner of a few patterns: compiling all of them takes seconds in a
  // sanitizer build, and each case here compiles at least once.
  ScannerOrigin make(std::vector<std::uint64_t>& masks) const {
    return make_scanner_for_test(dir_.path(), few_, texts_, masks);
  }
  std::filesystem::path file() const { return dir_ / std::string(kScannerFileName); }

  testing::TempDir dir_;
  const std::vector<std::string_view> few_ = {"```rust\\n", "```(yaml|yml)\\n"};
  const std::vector<std::string_view> texts_ = {
      "", "plain words", "cargo build and pytest", "```rust\nfn main() {}\n```", "Error: the kubectl panic",
      "grüße aus München: docker", "\xff\xfe not utf-8 but redis"};
};

TEST_F(StoredScanner, CompiledOnceThenLoadedWithTheSameAnswers) {
  // Every tag rule, as the tagger stores them.
  std::vector<std::uint64_t> compiled, loaded;
  EXPECT_EQ(make_scanner_for_test(dir_.path(), {}, texts_, compiled), ScannerOrigin::compiled);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(make_scanner_for_test(dir_.path(), {}, texts_, loaded), ScannerOrigin::loaded);
  EXPECT_EQ(loaded, compiled);
  // The stored file of other patterns is not taken for these.
  std::vector<std::uint64_t> few;
  EXPECT_EQ(make(few), ScannerOrigin::compiled);
  EXPECT_NE(few, compiled);
}

TEST_F(StoredScanner, DamagedTruncatedOrForeignFileIsCompiledAgainAndReplaced) {
  std::vector<std::uint64_t> reference, masks;
  ASSERT_EQ(make(reference), ScannerOrigin::compiled);
  const std::string good = testing::read_file(file());
  std::string flipped_late = good;
  flipped_late[good.size() / 2] = static_cast<char>(flipped_late[good.size() / 2] ^ 1);
  // A whole, checksummed file for other patterns: only the key tells it apart.
  const std::string foreign = encode_scanner_file(
      ScannerFileKey{.pattern_hash = 1, .library_version = {}, .tune = 0, .cpu_features = 0}, good);
  const std::string cases[] = {good.substr(0, good.size() / 2), good.substr(0, 10), flipped_late, foreign,
                               std::string(), "not a scanner file at all"};
  for (const std::string& bad : cases) {
    testing::write_file(file(), bad);
    EXPECT_EQ(make(masks), ScannerOrigin::compiled) << bad.size();
    EXPECT_EQ(masks, reference);
    EXPECT_EQ(testing::read_file(file()), good) << "not replaced";
    EXPECT_EQ(make(masks), ScannerOrigin::loaded);
  }
}

TEST_F(StoredScanner, FileOthersMayWriteIsNotRead) {
  std::vector<std::uint64_t> masks;
  ASSERT_EQ(make(masks), ScannerOrigin::compiled);
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  EXPECT_EQ(make(masks), ScannerOrigin::compiled);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StoredScanner, MissingFolderIsNotCreated) {
  std::vector<std::uint64_t> masks;
  const std::filesystem::path missing = dir_ / "absent";
  EXPECT_EQ(make_scanner_for_test(missing, few_, texts_, masks), ScannerOrigin::compiled);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace threadseek
