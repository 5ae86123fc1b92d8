#include "directory/deferred_syncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "directory/temp_dir.h"

namespace sorbix::directory {
namespace {

using testing::TempDir;

// A file finished through the folder is synced at the next commit point; a
// sync that fails there fails that commit point and every later one, since
// a later meta.json may name the file whose data was lost.
TEST(DeferredSyncs, AFailedSyncFailsEveryLaterCommitPoint) {
  detail::DeferredSyncs deferred;
  TempDir t;
  const int good = ::open((t.path() / "a.idx").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(deferred.keep(good, t.path() / "a.idx"));
  EXPECT_TRUE(deferred.sync_all());

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // A pipe cannot be synced: it stands for a file whose sync fails.
  ASSERT_TRUE(deferred.keep(pipe_fds[1], "b.idx"));
  auto failed = deferred.sync_all();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("b.idx"), std::string::npos) << failed.error().message();
  EXPECT_FALSE(deferred.sync_all()) << "remembered for the next commit point";
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace sorbix::directory
