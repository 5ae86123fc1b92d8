#include "threadseek/cli/summary.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/cli/startup.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/views/result_format.h"
#include "threadseek/views/session_view.h"

extern char** environ;

namespace threadseek::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommandsTarget = "threadseek::cli::commands";
constexpr std::string_view kSummaryInstruction =
    "Summarize this conversation concisely. Include: topic, key decisions, outcome.\n\n";

// A posix_spawn attribute object, destroyed with its owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&value_); }
  ~SpawnObject() { Destroy(&value_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  void adopt(int fd) noexcept {
    reset();
    fd_ = fd;
  }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The jail folder, removed with its contents when the command ends; the
// child has been reaped by then (run_child waits on every path).
class JailFolder {
 public:
  explicit JailFolder(fs::path path) : path_(std::move(path)) {}
  ~JailFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  JailFolder(const JailFolder&) = delete;
  JailFolder& operator=(const JailFolder&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

Result<fs::path> make_jail(const fs::path& base) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(base, ec);
  std::string pattern = ((ec ? base : absolute) / "tovran-summary-jail-XXXXXX").native();
  // mkdtemp fills the six X with letters and digits and makes the folder
  // with mode 0700, failing rather than reusing an existing name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(os_error(errno).context(fmt::format("creating a jail directory in {}", path_display(base))));
  }
  return fs::path(pattern);
}

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};
static_assert(std::size(kForwarded) == 3, "ForwardedSignals keeps one saved action per signal");

// The forwarding state the handler reads: lock-free atomics only, which a
// signal handler may touch.
std::atomic<pid_t> g_forward_to{0};
std::atomic<int> g_caught{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void forward_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  g_caught.compare_exchange_strong(none, signal);
  if (const pid_t child = g_forward_to.load(); child > 0) ::kill(child, signal);
  errno = saved_errno;
}

Result<int> wait_for(pid_t pid, ForwardedSignals* signals = nullptr) {
  if (signals != nullptr) {
    // Wait for the end without reaping, so the id cannot be handed to
    // another process while a signal may still be sent to it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) break;
    }
    g_forward_to.store(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return status;
}

bool succeeded(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// Whether `program` names a file in a folder of the search path as
// posix_spawnp looks it up: PATH, or the C library's "/bin:/usr/bin" when it
// is unset; an empty entry is the current folder.
bool on_search_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / program;
    if (::access(candidate.c_str(), F_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace

ForwardedSignals::ForwardedSignals() {
  g_caught.store(0);
  g_forward_to.store(0);
  for (std::size_t i = 0; i < std::size(kForwarded); ++i) {
    ::sigaction(kForwarded[i], nullptr, &saved_[i]);
    // An ignored signal stays ignored (a job started with nohup, or in the
    // background of a shell without job control).
    if (saved_[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &forward_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kForwarded[i], &action, nullptr);
  }
}

ForwardedSignals::~ForwardedSignals() {
  for (std::size_t i = 0; i < std::size(kForwarded); ++i) ::sigaction(kForwarded[i], &saved_[i], nullptr);
  g_forward_to.store(0);
}

int ForwardedSignals::received() const noexcept { return g_caught.load(); }

void ForwardedSignals::end_by(int signal) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = ::sigabbrev_np(signal);
    std::string text = name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", wait_status);
}

Result<int> run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<fs::path>& working_folder, const std::optional<std::string>& input,
                      ForwardedSignals* signals) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  FileActions actions;
  SpawnAttributes attributes;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &mask);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  Fd read_end, write_end;
  if (input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    read_end.adopt(fds[0]);
    write_end.adopt(fds[1]);
    ::posix_spawn_file_actions_adddup2(actions.get(), read_end.get(), STDIN_FILENO);
  }
  if (working_folder) ::posix_spawn_file_actions_addchdir_np(actions.get(), working_folder->c_str());

  if (signals != nullptr && signals->received() != 0) {
    return fail(fmt::format("interrupted by signal {}", signals->received()));
  }
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
      err != 0) {
    return std::unexpected(os_error(err));
  }
  if (signals != nullptr) {
    g_forward_to.store(pid);
    // A signal caught while the child was being started has not reached it.
    if (const int caught = signals->received(); caught != 0) ::kill(pid, caught);
  }
  read_end.reset();
  if (input) {
    auto written = write_all(write_end.get(), *input);
    write_end.reset();  // the child sees the end of its input
    // A child that closed its input without reading all of it is judged by
    // how it ends, like any other.
    if (!written && !is_os_error(written.error(), EPIPE)) {
      // The child is reaped before the error goes back, so nothing it uses
      // (the jail folder) is removed while it still runs.
      (void)wait_for(pid, signals);
      return std::unexpected(std::move(written.error()));
    }
  }
  return wait_for(pid, signals);
}

std::string summary_request(std::span<const ConversationMessage> displayable) {
  std::string out(kSummaryInstruction);
  for (const ConversationMessage& message : displayable) {
    out += message_type_label(message.message_type);
    out += ": ";
    out += one_line_text(message.content, 0);
    out += '\n';
  }
  return out;
}

fs::path summary_jail_base() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && is_valid_utf8(runtime)) {
    return fs::path(runtime);
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

Result<void> summary_command(const fs::path& cache_folder, std::string_view session_id) {
  SORBIX_ASSIGN_OR_RETURN(auto loaded, load_session_messages(cache_folder, session_id));
  if (loaded.messages.empty()) return fail(fmt::format("no messages found for session {}", session_id));
  const std::string request = summary_request(collect_displayable_messages(loaded.messages));
  loaded.messages.clear();

  // Caught from before the jail exists until it is gone, so an interrupted
  // summary leaves neither the child nor the folder behind.
  ForwardedSignals signals;
  auto status = [&]() -> Result<int> {
    SORBIX_ASSIGN_OR_RETURN(auto made, make_jail(summary_jail_base()));
    const JailFolder jail(std::move(made));
    auto ran = run_child("tovran", {"tovran", "--print", "--tools", "", "--no-session-persistence", "--model", "sprig"},
                         jail.path(), request, &signals);
    if (!ran) {
      // posix_spawnp says "No such file or directory" for a missing program,
      // but also for a script whose interpreter is missing.
      if (is_os_error(ran.error(), ENOENT) && !on_search_path("tovran")) return fail("tovran was not found on PATH");
      // The system's text alone does not say which program could not be
      // started or fed.
      return std::unexpected(std::move(ran.error()).context("running tovran"));
    }
    return ran;
  }();
  if (const int caught = signals.received(); caught != 0) signals.end_by(caught);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!succeeded(*status)) {
    // "exit status: 3" after "status:" would say it twice: an exit code is
    // said as its number, an end by a signal as the platform says it.
    const std::string said =
        WIFEXITED(*status) ? fmt::format("{}", WEXITSTATUS(*status)) : exit_status_text(*status);
    return fail(fmt::format("tovran exited with status: {}", said));
  }
  return {};
}

Result<void> install_command(bool project) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec));
  if (!is_valid_utf8(exe.native())) return fail("Invalid exe path");
  const std::string scope = project ? "project" : "user";

  if (auto removed = run_child("tovran", {"tovran", "mcp", "remove", "-s", scope, "threadseek"}, std::nullopt,
                               std::nullopt);
      !removed) {
    LOG_ERROR(kCommandsTarget, "Could not run tovran mcp remove: {}", removed.error().message());
  } else if (!succeeded(*removed)) {
    LOG_DEBUG(kCommandsTarget, "tovran mcp remove exited with {}", exit_status_text(*removed));
  }

  auto added = run_child("tovran", {"tovran", "mcp", "add", "-s", scope, "threadseek", exe.native()}, std::nullopt,
                         std::nullopt);
  if (!added) return std::unexpected(std::move(added.error()).context("running tovran mcp add"));
  if (!succeeded(*added)) return fail("tovran mcp add failed");
  print_stdout(exe.native() + "\n");
  return {};
}

}  // namespace threadseek::cli
