#include "directory/deferred_syncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "directory/temp_dir.h"

namespace sorbix::directory {
namespace {

using testing::TempDir;

// A file finished through the folder is synced at the next commit point; a
// sync that fails there fails that commit point and every later one, since
// a later meta.json may name the file whose data was lost.
TEST(DeferredSyncs, AFailedSyncFailsEveryLaterCommitPoint) {
  // A kept file is synced at the commit point; a file synced alone (the
  // engine's record of its files) at once, its failure remembered the same
  // way: the disk lost data.
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "a file synced alone" : "a kept file");
    detail::DeferredSyncs deferred;
    TempDir t;
    const int good = ::open((t.path() / "a.idx").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(good, 0);
    if (alone) {
      EXPECT_TRUE(deferred.sync_alone(good, t.path() / "a.idx"));
      ::close(good);
    } else {
      ASSERT_TRUE(deferred.keep(good, t.path() / "a.idx"));
    }
    EXPECT_TRUE(deferred.sync_all());

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // A pipe cannot be synced: it stands for a file whose sync fails.
    if (alone) {
      EXPECT_FALSE(deferred.sync_alone(pipe_fds[1], "b.idx"));
      ::close(pipe_fds[1]);
    } else {
      ASSERT_TRUE(deferred.keep(pipe_fds[1], "b.idx"));
    }
    auto failed = deferred.sync_all();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("b.idx"), std::string::npos) << failed.error().message();
    EXPECT_FALSE(deferred.sync_all()) << "remembered for the next commit point";
    ::close(pipe_fds[0]);
  }
}

// A batch of finished files is synced at the commit point, together or one
// after the other: each file that synced is reported as synced and the
// commit point fails naming the file that did not, wherever it stands in the
// batch.
TEST(DeferredSyncs, ABatchReportsEachFile) {
  static std::vector<std::string> synced;
  struct Case {
    const char* what;
    int failing;  // index of the file whose sync fails, or -1
  };
  const Case cases[] = {{"all synced", -1}, {"the first fails", 0}, {"one in the middle fails", 2}, {"the last fails", 4}};
  for (const bool together : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.what, together ? "together" : "one after the other"));
    synced.clear();
    const auto previous = detail::set_file_event_hook(
        [](detail::FileEvent event, const std::filesystem::path& path, const std::filesystem::path&) {
          if (event == detail::FileEvent::DataSync) synced.push_back(path.filename().string());
        });
    detail::DeferredSyncs deferred(together);
    TempDir t;
    int pipe_fds[2] = {-1, -1};
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
      const std::string name = fmt::format("f{}.idx", i);
      int fd = -1;
      if (i == c.failing) {
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        fd = pipe_fds[1];
      } else {
        fd = ::open((t.path() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "data", 4), 4);
        if (c.failing < 0 || i < c.failing) expected.push_back(name);
      }
      ASSERT_TRUE(deferred.keep(fd, t.path() / name));
    }
    const int extra = ::open((t.path() / "meta.tmp").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(extra, 0);
    auto result = deferred.sync_all(extra);
    ::close(extra);
    if (c.failing < 0) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find(fmt::format("f{}.idx", c.failing)), std::string::npos)
          << result.error().message();
      ::close(pipe_fds[0]);
    }
    detail::set_file_event_hook(previous);
    EXPECT_EQ(synced, expected);
  }
}

}  // namespace
}  // namespace sorbix::directory
