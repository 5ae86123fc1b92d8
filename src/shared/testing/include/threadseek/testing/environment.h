#pragma once
// Environment variables for one scope, and a temporary home folder that the
// program's standard folders follow.

#include <filesystem>
#include <optional>
#include <string>

#include "threadseek/testing/temp_dir.h"

namespace threadseek::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope; the
// old value, or its absence, comes back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What a temporary home starts with.
enum class HomeLogs {
  None,    // no logs: discovery finds nothing until some are written
  Sample,  // a copy of the sample logs as the assistant's data folder
};

// A temporary folder as HOME, with XDG_CACHE_HOME and XDG_CONFIG_HOME unset
// so that the cache and settings folders are the ones under it.
class TempHome {
 public:
  explicit TempHome(HomeLogs logs = HomeLogs::None);

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return dir_ / rest; }
  // ~/.cache/threadseek: the cache folder the program uses by default.
  std::filesystem::path cache() const { return dir_ / ".cache" / "threadseek"; }
  // ~/.tovran and its "projects" folder, where the logs are.
  std::filesystem::path data_dir() const { return dir_ / ".tovran"; }
  std::filesystem::path logs() const { return data_dir() / "projects"; }

 private:
  TempDir dir_;
  ScopedEnv home_, xdg_cache_, xdg_config_;
};

}  // namespace threadseek::testing
