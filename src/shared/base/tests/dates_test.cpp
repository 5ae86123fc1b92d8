/*
 * Checks how date arguments and file modification times become points in time. Both share a limit:
 * times are held as 64-bit nanoseconds, which reach from 1677 to 2262, and each test steps outside
 * that range.
 */
#include "threadseek/base/dates.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "threadseek/testing/temp_dir.h"

namespace threadseek {
namespace {

std::int64_t secs(std::optional<sorbix::DateTime> t) { return t ? t->into_timestamp_secs() : -1; }

TEST(DateArgument, Forms) {
  // Two layers are unwrapped: the call succeeds, and the optional inside is empty because no date
  // was given.
  EXPECT_FALSE(*parse_date_argument(std::nullopt));
  struct Good {
    const char* text;
    const char* utc;
  };
  for (const Good& g : {Good{"2024-03-05", "2024-03-05T00:00:00Z"}, Good{"2024-3-5", "2024-03-05T00:00:00Z"},
                        Good{"2024-03-05T10:30:00+01:00", "2024-03-05T09:30:00Z"},
                        Good{"2024-03-05 10:30:00.25z", "2024-03-05T10:30:00.25Z"},
                        Good{"2024-02-29", "2024-02-29T00:00:00Z"}}) {
    auto parsed = parse_date_argument(g.text);
    ASSERT_TRUE(parsed && *parsed) << g.text;
    EXPECT_EQ((*parsed)->to_rfc3339(), g.utc) << g.text;
  }
  // The list includes a day that does not exist (2023 is no leap year), a time without an offset,
  // and years on either side of the range.
  for (const char* bad : {"yesterday", "", "2023-02-29", "2024-13-01", "2024-03-05T10:30:00", "24-03-05",
                          "2024-03-05x", "2024-003-05", "2263-01-01", "1600-01-01T00:00:00Z"}) {
    auto parsed = parse_date_argument(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), fmt::format("Invalid date '{}': use YYYY-MM-DD or ISO 8601", bad));
  }
}

TEST(FileModifiedTime, WholeSecondsAndErrors) {
  testing::TempDir dir;
  const auto file = dir / "f.jsonl";
  testing::write_file(file, "x");
  // Sets access and modification time to three quarters past the second, so rounding would give
  // ...001 while the expected result drops the fraction.
  const timespec times[2] = {{1'700'000'000, 750'000'000}, {1'700'000'000, 750'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto time = file_modified_time(file);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->into_timestamp_nanos(), 1'700'000'000LL * 1'000'000'000);
  EXPECT_EQ(file_modified_time(file)->into_timestamp_nanos(), time->into_timestamp_nanos());

  auto missing = file_modified_time(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  const timespec before_epoch[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_FALSE(file_modified_time(file));

  // Past 2262 the time cannot be held; the current time stands in.
  const timespec far[2] = {{10'000'000'000LL, 0}, {10'000'000'000LL, 0}};
  // Some file systems cannot store a time this far ahead, so the check runs only if setting it
  // succeeds.
  if (::utimensat(AT_FDCWD, file.c_str(), far, 0) == 0) {
    auto now = file_modified_time(file);
    ASSERT_TRUE(now);
    // The bounds accept a present-day clock and exclude the file's own time, in the year 2286.
    EXPECT_GT(now->into_timestamp_secs(), 1'700'000'000);
    EXPECT_LT(now->into_timestamp_secs(), 10'000'000'000LL);
  }
  (void)secs;
}

}  // namespace
}  // namespace threadseek
