#pragma once

// What the fuzz tests share: reading and writing a file's bytes, its footer
// made to match damaged bytes, and a watchdog over the child process that
// reads each damaged copy.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sorbix/common/crc32.h"
#include "sorbix/common/version.h"
#include "sorbix/directory/footer.h"

namespace sorbix::fuzz {

// Hundreds of copies of an index with commits: in memory, where syncing
// costs nothing, when the machine has it.
inline void use_memory_tmpdir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
}

inline std::vector<char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The body length of a footed file, or the whole length for a file without
// a footer (meta.json, .managed.json).
inline std::size_t body_len(const std::vector<char>& bytes) {
  const std::size_t n = bytes.size();
  if (n < 8) return n;
  std::uint32_t json_len = 0, magic = 0;
  std::memcpy(&json_len, bytes.data() + n - 8, 4);
  std::memcpy(&magic, bytes.data() + n - 4, 4);
  if (magic != directory::Footer::kMagic || json_len + 8 > n) return n;
  return n - json_len - 8;
}

// Replaces the footer with one whose checksum matches the (damaged) body.
inline void refoot(std::vector<char>& bytes, std::size_t body) {
  bytes.resize(body);
  directory::Footer footer{engine_version(), crc32({reinterpret_cast<const std::uint8_t*>(bytes.data()), body})};
  const std::string json = footer.to_json();
  bytes.insert(bytes.end(), json.begin(), json.end());
  const std::uint32_t len = static_cast<std::uint32_t>(json.size());
  const std::uint32_t magic = directory::Footer::kMagic;
  bytes.insert(bytes.end(), reinterpret_cast<const char*>(&len), reinterpret_cast<const char*>(&len) + 4);
  bytes.insert(bytes.end(), reinterpret_cast<const char*>(&magic), reinterpret_cast<const char*>(&magic) + 4);
}

// The stacks of a child that does not end: printed with the failure, so a
// hang that depends on timing can be told from its threads' waits. Empty
// when no debugger is installed.
inline std::string stacks_of(pid_t pid) {
  const std::string command = "command -v gdb >/dev/null 2>&1 && gdb -p " + std::to_string(pid) +
                              " -batch -nx -ex 'thread apply all bt' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    (void)::pclose(pipe);
  }
  return out;
}

// Waits for the child; one still running after `limit` is shown with its
// stacks and killed.
inline int wait_child(pid_t pid, std::chrono::seconds limit, std::string& stacks) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  stacks = stacks_of(pid);
  (void)kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

inline std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Copies the index folder `from` into `to` with the file `name` replaced by
// `bytes`, runs `child` on the copy in a child process (it must end with
// _exit) and waits for it at most `limit`. Empty when the child ended
// normally, else how it ended, with its threads' stacks after a hang.
template <class Child>
std::string run_damaged_copy(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& name,
                             const std::vector<char>& bytes, std::chrono::seconds limit, Child child) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(entry.path(), to / entry.path().filename());
  }
  write_file(to / name, bytes);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) child(to);
  std::string stacks;
  const int status = wait_child(pid, limit, stacks);
  if (status == -1) return "waiting for the child failed";
  if (stacks.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "the child ended with " + describe(status) + (stacks.empty() ? "" : ", after hanging; its threads:\n" + stacks);
}

}  // namespace sorbix::fuzz
