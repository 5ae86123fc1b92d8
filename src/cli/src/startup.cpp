/*
 * Sets up how the process reports faults, logs and prints. Panics and uncaught exceptions go
 * through end_on_fault, while crash signals write a fixed text themselves; both paths leave by
 * _exit without running destructors. Log records are formatted by log_line and share the plain
 * stderr writer with the fault messages. A failed write to stdout is not returned where it
 * happens: print_stdout keeps the first failure under a mutex and stdout_outcome hands it out, so
 * the outcome is complete only after the last print.
 */
#include "threadseek/cli/startup.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/datetime.h"
#include "sorbix/common/log.h"
#include "threadseek/base/file_io.h"

#if defined(__SANITIZE_ADDRESS__)
// Tells install_process_hooks to leave the crash signals to the address sanitizer, whose own
// report would otherwise be lost.
#define THREADSEEK_SANITIZED 1
#else
#define THREADSEEK_SANITIZED 0
#endif

namespace threadseek::cli {

namespace {

// Repeats after a partial write and drops the rest on an error. It allocates nothing, so the
// signal handler can use it too.
void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t put = ::write(STDERR_FILENO, text.data(), text.size());
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

void panic_hook(std::string_view message) noexcept { end_on_fault(message); }

void on_terminate() noexcept {
  std::string message = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      // Rethrowing is the way to reach the exception's type and text from a terminate handler.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  end_on_fault(message);
}

// The texts are literals with their own newline, because building a string could allocate on a
// heap that is already broken.
void on_crash_signal(int sig) {
  // Only async-signal-safe calls here.
  const char* text = "panicked: fatal signal\n";
  switch (sig) {
    case SIGSEGV: text = "panicked: fatal signal SIGSEGV (invalid memory access)\n"; break;
    case SIGBUS: text = "panicked: fatal signal SIGBUS\n"; break;
    case SIGFPE: text = "panicked: fatal signal SIGFPE\n"; break;
    case SIGILL: text = "panicked: fatal signal SIGILL\n"; break;
    default: break;
  }
  write_stderr(text);
  ::_exit(kPanicStatus);
}

std::string level_text(sorbix::log::Level level) {
  switch (level) {
    case sorbix::log::Level::Error: return "ERROR";
    case sorbix::log::Level::Warn: return " WARN";
    case sorbix::log::Level::Info: return " INFO";
    case sorbix::log::Level::Debug: return "DEBUG";
    case sorbix::log::Level::Trace: return "TRACE";
    case sorbix::log::Level::Off: break;
  }
  return "  OFF";
}

// Compares against the padded names from level_text, leading space included, so the two must
// change together. Names not listed, TRACE among them, get the last colour.
std::string_view level_colour(std::string_view level) {
  if (level == "ERROR") return "\x1b[31m";
  if (level == " WARN") return "\x1b[33m";
  if (level == " INFO") return "\x1b[32m";
  if (level == "DEBUG") return "\x1b[34m";
  return "\x1b[35m";
}

std::int64_t now_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A NO_COLOR that is set but empty counts as not set.
bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

void install_logger(sorbix::log::Level level, bool show_target) {
  // Decided once and copied into the sink, so later changes to the environment have no effect.
  const bool colour = colour_wanted();
  sorbix::log::set_max_level(level);
  sorbix::log::set_sink([colour, show_target](const sorbix::log::Record& record) {
    const std::string line = log_line(now_nanos(), level_text(record.level), show_target ? record.target : "",
                                      record.message, colour);
    write_stderr(line);
  });
}

}  // namespace

void end_on_fault(std::string_view message) noexcept {
  // A reader that closed the pipe is a normal end, recognised here by the message text alone.
  if (message.find("Broken pipe") != std::string_view::npos) ::_exit(0);
  std::string line = "panicked: ";
  line.append(message);
  line.push_back('\n');
  write_stderr(line);
  ::_exit(kPanicStatus);
}

void install_process_hooks() {
  ::signal(SIGPIPE, SIG_IGN);
  sorbix::set_panic_hook(&panic_hook);
  std::set_terminate(&on_terminate);
  if (!THREADSEEK_SANITIZED) {
    struct sigaction action {};
    action.sa_handler = &on_crash_signal;
    ::sigemptyset(&action.sa_mask);
    // The handler serves a signal once; a second fault of the same kind takes the default action.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &action, nullptr);
  }
}

std::string error_report(const Error& error) {
  const std::vector<std::string> chain = error.chain();
  std::string out = "Error: " + chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    // Only two or more causes are numbered, from 0: a chain of three texts gives "    0: " and "
    // 1: ". A single cause is indented by four spaces.
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      const std::string prefix = numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
      // As wide as the prefix, so further lines of a cause line up under its first.
      const std::string indent(prefix.size(), ' ');
      out += "\n" + prefix;
      const std::string& cause = chain[i];
      for (char c : cause) {
        out.push_back(c);
        if (c == '\n') out += indent;
      }
    }
  }
  out.push_back('\n');
  return out;
}

std::string log_line(std::int64_t unix_nanos, std::string_view level, std::string_view target,
                     std::string_view message, bool colour) {
  const sorbix::CivilDateTime t = sorbix::DateTime::from_timestamp_nanos(unix_nanos).to_civil();
  // Nanoseconds are cut to microseconds, not rounded: 123456789 prints as .123456.
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.year, t.month, t.day, t.hour,
                                  t.minute, t.second, t.nanosecond / 1000);
  std::string out;
  if (colour) {
    out = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", stamp, level_colour(level), level);
    if (!target.empty()) out += fmt::format("\x1b[2m{}:\x1b[0m ", target);
  } else {
    out = fmt::format("{} {} ", stamp, level);
    if (!target.empty()) out += fmt::format("{}: ", target);
  }
  out += message;
  out.push_back('\n');
  return out;
}

void init_mcp_logging() { install_logger(sorbix::log::Level::Error, true); }

void init_cli_logging(std::uint8_t verbose) {
  using sorbix::log::Level;
  // Three or more flags all mean Debug; Trace cannot be reached from here.
  const Level level = verbose == 0 ? Level::Error : verbose == 1 ? Level::Warn : verbose == 2 ? Level::Info : Level::Debug;
  install_logger(level, false);
}

namespace {

// Guards the stored failure and also keeps texts printed by different threads from mixing.
std::mutex g_stdout_mutex;
std::optional<Error> g_stdout_failure;  // the first failed write, kept for the end

}  // namespace

void print_stdout(std::string_view text) {
  const std::lock_guard guard(g_stdout_mutex);
  if (g_stdout_failure) return;  // the output is lost already; the command goes on to its end
  auto written = write_all(STDOUT_FILENO, text);
  if (written) return;
  // The reader quit early: nothing is wrong, and nothing more is wanted.
  if (is_os_error(written.error(), EPIPE)) ::_exit(0);
  g_stdout_failure = std::move(written.error()).context("failed printing to stdout");
}

Result<void> stdout_outcome() {
  const std::lock_guard guard(g_stdout_mutex);
  // Returns a copy, so asking again gives the same failure.
  if (g_stdout_failure) return std::unexpected(*g_stdout_failure);
  return {};
}

void print_stderr(std::string_view text) noexcept { write_stderr(text); }

}  // namespace threadseek::cli
