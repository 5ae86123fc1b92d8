#include "threadseek/testing/environment.h"

#include <stdlib.h>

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
  }
}

}  // namespace threadseek::testing
