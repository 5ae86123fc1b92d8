#pragma once
// Helpers for the tests of this library: a temporary folder, scoped
// environment variables and a log capture.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorbix/common/log.h"

namespace threadseek::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "threadseek-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating its folders.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct LoggedEvent {
  sorbix::log::Level level;
  std::string target;
  std::string message;
};

// Captures every log event at every level while it lives. Events may come
// from several threads (the indexer parses logs in parallel); read them once
// the work that logs has finished.
class LogCapture {
 public:
  LogCapture() {
    previous_level_ = sorbix::log::max_level();
    sorbix::log::set_max_level(sorbix::log::Level::Trace);
    // Parsing threads log too: the sink is called from several threads.
    previous_sink_ = sorbix::log::set_sink([this](const sorbix::log::Record& r) {
      std::lock_guard lock(mutex_);
      events_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    sorbix::log::set_sink(std::move(previous_sink_));
    sorbix::log::set_max_level(previous_level_);
  }
  const std::vector<LoggedEvent>& events() const { return events_; }
  std::vector<LoggedEvent> at(sorbix::log::Level level) const {
    std::vector<LoggedEvent> out;
    for (const auto& e : events_) {
      if (e.level == level) out.push_back(e);
    }
    return out;
  }
  void clear() { events_.clear(); }

 private:
  std::mutex mutex_;
  std::vector<LoggedEvent> events_;
  sorbix::log::Level previous_level_{};
  sorbix::log::Sink previous_sink_;
};

}  // namespace threadseek::testing
