// The index writer against other processes: the writer lock between two
// processes, and crash safety, where a child indexing and committing in a
// loop is killed at a random moment and the index must show exactly the
// last commit that completed.
//
// SORBIX_CRASH_ROUNDS sets the number of kills (default 4, kept small for
// the sanitizer build; the benchmark-sized run uses 50 or more).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "writer_fixture.h"

namespace sorbix::indexer {
namespace {

using testing::WriterIndex;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  bool write_all(const void* data, std::size_t n) const {
    return transfer(fds[1], const_cast<void*>(data), n, true);
  }
  // False at end of input.
  bool read_all(void* data, std::size_t n) const { return transfer(fds[0], data, n, false); }

  static bool transfer(int fd, void* data, std::size_t n, bool writing) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
      const ssize_t done = writing ? ::write(fd, p, n) : ::read(fd, p, n);
      if (done <= 0) return false;
      p += done;
      n -= static_cast<std::size_t>(done);
    }
    return true;
  }
};

// Runs `body` in a forked child, which then ends without running the
// parent's exit handlers; the child's id, negative when fork failed.
template <class F>
pid_t run_in_child(F&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

TEST(IndexWriterProcesses, TheWriterLockHoldsAcrossProcesses) {
  WriterIndex t;
  Pipe to_parent;
  Pipe to_child;
  const pid_t pid = run_in_child([&] {
    to_parent.close_read();
    to_child.close_write();
    auto index = Index::open_in_dir(t.dir.path());
    std::optional<Result<IndexWriter>> writer;  // held until the parent is done; the lock goes with the process
    if (index) writer.emplace(index->writer_with_num_threads(1, testing::kWriterBudget));
    const char ok = writer && writer->has_value() ? 1 : 0;
    to_parent.write_all(&ok, 1);
    char go = 0;
    to_child.read_all(&go, 1);
  });
  ASSERT_GE(pid, 0);
  to_parent.close_write();
  to_child.close_read();
  char ok = 0;
  ASSERT_TRUE(to_parent.read_all(&ok, 1));
  ASSERT_EQ(ok, 1);
  auto busy = t.index->writer_with_num_threads(1, testing::kWriterBudget);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), SorbixErrorKind::LockFailure);
  const char go = 1;
  ASSERT_TRUE(to_child.write_all(&go, 1));
  const int status = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(t.index->writer_with_num_threads(1, testing::kWriterBudget).has_value());
}

constexpr std::uint64_t kDocsPerCommit = 20;

// Commits of the child are numbered: commit k (from 0) holds documents
// 0 .. (k + 1) * kDocsPerCommit - 1. Its opstamp only grows from commit to
// commit: considerations of merges, which also run when a merge ends, take
// opstamps of their own.
[[noreturn]] void index_until_killed(const std::filesystem::path& path, int report_fd) {
  auto index = Index::open_in_dir(path);
  if (!index) ::_exit(2);
  auto writer = index->writer_with_num_threads(1, testing::kWriterBudget);
  if (!writer) ::_exit(3);
  testing::WriterFields fields;
  for (std::uint64_t k = 0;; ++k) {
    for (std::uint64_t i = 0; i < kDocsPerCommit; ++i) {
      if (!writer->add_document(testing::writer_doc(fields, k * kDocsPerCommit + i, i % 3))) ::_exit(4);
    }
    auto committed = writer->commit();
    if (!committed) ::_exit(5);
    const Opstamp stamp = *committed;
    if (::write(report_fd, &stamp, sizeof stamp) != sizeof stamp) ::_exit(6);
  }
}

int crash_rounds() {
  if (const char* env = std::getenv("SORBIX_CRASH_ROUNDS")) return std::max(1, std::atoi(env));
  return 4;
}

TEST(IndexWriterProcesses, AKilledWriterLeavesTheLastCommitIntact) {
  std::mt19937 rng(77);
  const int rounds = crash_rounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    WriterIndex t;
    Pipe reports;
    const pid_t pid = run_in_child([&] {
      reports.close_read();
      index_until_killed(t.dir.path(), reports.fds[1]);
    });
    ASSERT_GE(pid, 0);
    reports.close_write();
    // Let it get through a random number of commits (possibly none), then
    // kill it at a random point of the next one.
    const unsigned commits_first = rng() % 4;
    Opstamp last_reported = 0;
    std::uint64_t reported = 0;  // commits the child said it made
    for (unsigned i = 0; i < commits_first; ++i) {
      Opstamp s = 0;
      if (!reports.read_all(&s, sizeof s)) break;
      last_reported = s;
      ++reported;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150'000));
    ::kill(pid, SIGKILL);
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    Opstamp s = 0;
    while (reports.read_all(&s, sizeof s)) {
      last_reported = s;
      ++reported;
    }

    auto index = Index::open_in_dir(t.dir.path());
    ASSERT_TRUE(index.has_value()) << index.error().display();
    auto metas = index->load_metas();
    ASSERT_TRUE(metas.has_value()) << metas.error().display();
    const Opstamp opstamp = metas->opstamp;
    // Exactly one of the child's commits: the last reported one, or the one
    // after it that finished without its report; or none at all.
    const std::multiset<std::string> live = testing::live_ids(t.dir.path());
    const std::uint64_t commits = live.size() / kDocsPerCommit;
    std::multiset<std::string> expected;
    for (std::uint64_t i = 0; i < commits * kDocsPerCommit; ++i) expected.insert("d" + std::to_string(i));
    EXPECT_EQ(live, expected);
    EXPECT_TRUE(commits == reported || commits == reported + 1) << commits << " commits, " << reported << " reported";
    if (commits == 0) {
      EXPECT_EQ(opstamp, 0U);
    } else if (commits == reported) {
      EXPECT_EQ(opstamp, last_reported);
    } else if (reported > 0) {
      EXPECT_GT(opstamp, last_reported);
    }

    // The lock died with the child; a new writer cleans up what the killed
    // one left behind.
    auto writer = index->writer_with_num_threads(1, testing::kWriterBudget);
    ASSERT_TRUE(writer.has_value()) << writer.error().display();
    ASSERT_TRUE(writer->commit().has_value());
    EXPECT_EQ(testing::live_ids(t.dir.path()), expected);
  }
}

}  // namespace
}  // namespace sorbix::indexer
