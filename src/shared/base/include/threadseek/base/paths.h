#pragma once
// Where things are: the user's standard folders, the assistant's data folder
// and its "projects" folder, the cache folder and the index lock file. A path
// taken from a setting is returned exactly as stored (no "~" expansion, no
// absolute form, no existence test). Nothing here creates anything or logs.

#include <filesystem>
#include <optional>
#include <string>

#include "threadseek/base/config.h"
#include "threadseek/base/error.h"

namespace threadseek {

// HOME when set and not empty, else the home folder of the user's account.
std::optional<std::filesystem::path> home_dir();

// XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home folder.
std::optional<std::filesystem::path> user_config_dir();

// XDG_CACHE_HOME when it is an absolute path, else ".cache" in the home folder.
std::optional<std::filesystem::path> user_cache_dir();

// `tovran_dir`, else the first of ~/.tovran and ~/.config/tovran that exists,
// else ~/.tovran. Fails with "Could not find home directory".
Result<std::filesystem::path> assistant_data_dir(const Config& config);

// The data folder of the process-wide settings joined with "projects".
Result<std::filesystem::path> projects_dir();
Result<std::filesystem::path> projects_dir(const Config& config);

// `cache_dir`, else "threadseek" in the user's cache folder. Fails with
// "Could not find cache directory".
Result<std::filesystem::path> default_cache_dir(const Config& config);

// `lock_file`, else "index.lock" in the cache folder.
Result<std::filesystem::path> lock_file_path(const Config& config);

// A path as text for messages: its bytes, malformed UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace threadseek
