#include "threadseek/testing/environment.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

namespace threadseek::testing {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHome::TempHome(HomeLogs logs)
    : dir_("threadseek-home"),
      home_("HOME", dir_.path().string()),
      xdg_cache_("XDG_CACHE_HOME", std::nullopt),
      xdg_config_("XDG_CONFIG_HOME", std::nullopt) {
  if (logs == HomeLogs::Sample) {
    std::filesystem::copy(sample_logs_dir(), data_dir(), std::filesystem::copy_options::recursive);
    // Written an hour ago, as a user's logs are written before they are
    // indexed: a log whose time is the second of its indexing is parsed
    // again by the next pass, which the tests of a pass with nothing to do
    // would otherwise meet whenever the copy and the pass share a second.
    // The logs keep the order of their times.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir())) {
      if (!entry.is_regular_file()) continue;
      std::filesystem::last_write_time(entry.path(),
                                       std::filesystem::last_write_time(entry.path()) - std::chrono::hours(1));
    }
  }
}

}  // namespace threadseek::testing
