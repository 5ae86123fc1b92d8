#pragma once
// Counts the times a file of a folder is opened for reading and closed again,
// as the kernel reports them. The meta file watcher reads its file once per
// poll and decides on a broadcast before it starts the next poll, so a test
// that has seen two reads after a change knows the watcher has acted on that
// change: a check that nothing happened needs no sleep.

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace sorbix::testing {

class FileReads {
 public:
  FileReads(const std::filesystem::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE) < 0) std::abort();
  }
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;
  ~FileReads() { ::close(fd_); }

  // Forgets the reads that have ended so far. A read under way now still
  // counts when it ends: to know that a poll begun after this call has acted,
  // wait for three reads.
  void forget() {
    alignas(inotify_event) std::array<char, 4096> buf;
    while (::read(fd_, buf.data(), buf.size()) > 0) {
    }
    carried_ = 0;
  }

  // Waits until `count` more reads of the file have ended since the last
  // call (or since construction); false after `limit`.
  bool wait_for(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int seen = carried_;
    while (seen < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) std::array<char, 4096> buf;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf.data() + at);
        if (event->len > 0 && name_ == event->name) ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    carried_ = seen - count;
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int carried_ = 0;  // reads seen beyond what the last wait asked for
};

}  // namespace sorbix::testing
