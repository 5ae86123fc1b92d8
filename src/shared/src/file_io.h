#pragma once
// Whole-file reads and exclusive-create writes on plain descriptors, all
// opened close-on-exec. Errors are OS errors without context.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "threadseek/shared/error.h"

namespace threadseek {

// What the program writes (the settings, the index with every message, the
// cache of indexed files, the lock file) is private to the user whatever the
// umask: folders are made 0700 and files 0600.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `path` and its missing parents, each new folder with mode 0700;
// existing folders are fine and kept as they are. Fails with ENOTDIR when a
// component is not a folder.
Result<void> create_private_folders(const std::filesystem::path& path);

// Takes group and other access away from an existing folder of the user's
// that has any: the folder made by an older version under a umask of 022. One
// stat when there is nothing to do; a folder that is missing, not the
// user's or cannot be changed is left alone.
void make_folder_private(const std::filesystem::path& path) noexcept;

// Creates `path` (mode 0600, failing when it exists), writes `bytes`, syncs
// and closes it.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` in one step: a temporary file beside it is
// written and synced, renamed over `path`, and the folder is synced, so a
// crash or a concurrent reader sees either the old or the new contents.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace threadseek
