#include "threadseek/views/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string_view>
#include <system_error>

#include "sorbix/common/log.h"
#include "threadseek/base/text.h"

namespace threadseek {
namespace {

constexpr const char* kLogTarget = "threadseek::shared::terminal";

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Whether this process may change the modes of the terminal on `fd` and read
// from it without being stopped. A job started in the background
// ("threadseek search x &") that did so would be stopped by SIGTTOU or
// SIGTTIN until brought to the foreground, and its query would mix with the
// foreground program's input anyway. A terminal that is not the process's
// controlling terminal (tcgetpgrp fails) knows no job control.
bool may_use_terminal(int fd) {
  const pid_t owner = ::tcgetpgrp(fd);
  return owner < 0 || owner == ::getpgrp();
}

bool ask_terminal() {
  if (!::isatty(STDOUT_FILENO) || !::isatty(STDIN_FILENO)) return false;
  if (!may_use_terminal(STDIN_FILENO) || !may_use_terminal(STDOUT_FILENO)) return false;
  termios saved {};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 1;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;

  bool supported = false;
  // Text still buffered by stdio goes first, so the query lands after it.
  std::fflush(stdout);
  if (write_all(STDOUT_FILENO, "\x1b[c", 3)) {
    char answer[64];
    ssize_t got;
    do {
      got = ::read(STDIN_FILENO, answer, sizeof answer);
    } while (got < 0 && errno == EINTR);
    supported = got >= 3 && answer[0] == '\x1b' && answer[1] == '[';
  }
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &saved) != 0) {
    LOG_ERROR(kLogTarget, "Failed to restore terminal attributes, the terminal may be left in raw mode: {}",
              std::error_code(errno, std::generic_category()).message());
  }
  return supported;
}

bool decide() {
  const char* setting = std::getenv("HYPERLINKS");
  if (setting != nullptr && is_valid_utf8(setting)) {
    const std::string_view value(setting);
    if (value == "0") return false;
    if (value.size() == 5 && ::strncasecmp(setting, "false", 5) == 0) return false;
    return true;
  }
  return ask_terminal();
}

}  // namespace

bool terminal_supports_hyperlinks() {
  static const bool supported = decide();  // thread-safe once-initialisation
  return supported;
}

std::string terminal_file_link(std::string_view path, std::string_view label, bool hyperlinks) {
  if (!hyperlinks) return terminal_safe_text(label);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\x1b]8;;file:///";
  const std::string valid = lossy_utf8(path);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const bool c1 = c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      const int count = c1 ? 2 : 1;
      for (int k = 0; k < count; ++k) {
        const auto b = static_cast<unsigned char>(valid[i + static_cast<std::size_t>(k)]);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      i += static_cast<std::size_t>(count - 1);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\x1b\\";
  out += terminal_safe_text(label);
  out += "\x1b]8;;\x1b\\";
  return out;
}

std::string terminal_file_link(std::string_view path, std::string_view label) {
  return terminal_file_link(path, label, terminal_supports_hyperlinks());
}

}  // namespace threadseek
