/*
 * Works out where the program's folders and files lie, without creating them. A path set in the
 * configuration wins; otherwise it is built from the environment or the home folder, and the
 * functions returning Result fail when neither yields one. The projects folder and the default
 * lock file are built on the data and cache folders, so an override of those moves them too.
 */
#include "threadseek/base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "sorbix/common/try.h"
#include "threadseek/base/text.h"

namespace threadseek {
namespace {

// Follows symbolic links; any stat failure, a denied folder included, counts as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, so it counts as unset, like a relative path.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The entry did not fit: ask again with twice the room, until the buffer has reached 1 MiB
    // (six doublings from 16384).
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buffer, so the path has to copy it before the buffer goes.
    return std::filesystem::path(entry.pw_dir);
  }
}

std::optional<std::filesystem::path> user_config_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_cache_dir() {
  if (auto dir = absolute_env("XDG_CACHE_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

Result<std::filesystem::path> assistant_data_dir(const Config& config) {
  if (config.index.tovran_dir) return *config.index.tovran_dir;
  auto home = home_dir();
  if (!home) return fail("Could not find home directory");
  std::filesystem::path dotted = *home / ".tovran";
  if (path_exists(dotted)) return dotted;
  std::filesystem::path in_config = *home / ".config" / "tovran";
  if (path_exists(in_config)) return in_config;
  // Neither folder exists: the dotted one is named all the same, so callers may get a path that is
  // not there.
  return dotted;
}

Result<std::filesystem::path> projects_dir(const Config& config) {
  SORBIX_ASSIGN_OR_RETURN(auto data, assistant_data_dir(config));
  return data / "projects";
}

Result<std::filesystem::path> projects_dir() { return projects_dir(Config::get()); }

Result<std::filesystem::path> default_cache_dir(const Config& config) {
  if (config.index.cache_dir) return *config.index.cache_dir;
  auto cache = user_cache_dir();
  if (!cache) return fail("Could not find cache directory");
  return *cache / "threadseek";
}

Result<std::filesystem::path> lock_file_path(const Config& config) {
  if (config.locking.lock_file) return *config.locking.lock_file;
  SORBIX_ASSIGN_OR_RETURN(auto cache, default_cache_dir(config));
  // With cache_dir "/x" and no lock_file set, this is "/x/index.lock".
  return cache / "index.lock";
}

std::string path_display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace threadseek
