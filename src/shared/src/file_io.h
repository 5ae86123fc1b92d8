#pragma once
// Whole-file reads and exclusive-create writes on plain descriptors, all
// opened close-on-exec. Errors are OS errors without context.

#include <filesystem>
#include <string>
#include <string_view>

#include "threadseek/shared/error.h"

namespace threadseek {

Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `path` (failing when it exists), writes `bytes`, syncs and closes it.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` in one step: a temporary file beside it is
// written and synced, renamed over `path`, and the folder is synced, so a
// crash or a concurrent reader sees either the old or the new contents.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace threadseek
