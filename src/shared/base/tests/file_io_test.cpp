#include "threadseek/base/file_io.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "threadseek/testing/environment.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek {
namespace {

// A pid that is surely gone: a child that has been reaped (0 if none could
// be made).
pid_t reaped_child() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0 || ::waitpid(child, nullptr, 0) != child) return 0;
  return child;
}

std::vector<std::string> names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A replacement killed between writing its temporary file and renaming it
// leaves "<name>.<pid>.tmp": the next replacement removes those of processes
// that are gone, and nothing else (a process still running may be writing
// its own; other names are not the replacement's).
TEST(ReplaceFileAtomically, RemovesTheTemporariesOfKilledRuns) {
  testing::TempDir dir;
  const auto file = dir / "cache-metadata.json";
  const pid_t child = reaped_child();
  ASSERT_GT(child, 0);
  const std::string gone = fmt::format("cache-metadata.json.{}.tmp", child);
  const std::string running = fmt::format("cache-metadata.json.{}.tmp", ::getppid());
  for (const std::string& name : {gone, running, std::string("cache-metadata.json.12x.tmp"),
                                  std::string("other.json.1.tmp"), std::string("cache-metadata.json.tmp")}) {
    testing::write_file(dir / name, "left");
  }
  std::filesystem::create_directory(dir / fmt::format("cache-metadata.json.{}0.tmp", child));

  ASSERT_TRUE(replace_file_atomically(file, "{}"));
  EXPECT_EQ(testing::read_file(file), "{}");
  std::vector<std::string> expected{"cache-metadata.json", running, "cache-metadata.json.12x.tmp",
                                    fmt::format("cache-metadata.json.{}0.tmp", child), "cache-metadata.json.tmp",
                                    "other.json.1.tmp"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(dir.path()), expected);
}

// A record (rewritten after every commit a long-running process reads)
// looks for the temporaries of killed runs at its first replacement in a
// process: what a killed run left is gone after it, the record replaced.
TEST(ReplaceRecordFile, RemovesTheTemporariesOfKilledRunsAtItsFirstReplacement) {
  testing::TempDir dir;
  const auto file = dir / "checked-segments";
  const pid_t child = reaped_child();
  ASSERT_GT(child, 0);
  testing::write_file(dir / fmt::format("checked-segments.{}.tmp", child), "left");
  ASSERT_TRUE(replace_record_file(file, "one"));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"checked-segments"});
  ASSERT_TRUE(replace_record_file(file, "two"));
  EXPECT_EQ(testing::read_file(file), "two");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"checked-segments"});
}

// A staged replacement writes its temporary now and changes the file only
// when put in place; one that goes without being put in place leaves the
// file as it was and no temporary behind.
TEST(StagedReplacement, ReplacesOnlyWhenPutInPlace) {
  for (const bool put : {true, false}) {
    SCOPED_TRACE(put ? "put in place" : "dropped");
    testing::TempDir dir;
    const auto file = dir / "cache-metadata.json";
    testing::write_file(file, "old");
    const std::string temporary = fmt::format("cache-metadata.json.{}.tmp", ::getpid());
    {
      auto staged = StagedReplacement::write(file, [](int fd) { return write_all(fd, "new"); });
      ASSERT_TRUE(staged) << staged.error().chain_text();
      EXPECT_EQ(testing::read_file(file), "old");
      EXPECT_EQ(testing::read_file(dir / temporary), "new");
      StagedReplacement moved = std::move(*staged);  // the moved-from one removes nothing
      if (put) {
        ASSERT_TRUE(moved.put_in_place());
        EXPECT_FALSE(moved.put_in_place());  // once
      }
    }
    EXPECT_EQ(testing::read_file(file), put ? "new" : "old");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"cache-metadata.json"});
  }
}

}  // namespace
}  // namespace threadseek
