#pragma once
// What the passes of this process repaired or left out, kept until taken
// (take_pass_notices, left_out_logs).

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "threadseek/index/cache_manager.h"

namespace threadseek::index_internal {

// A notice of a repair, said once the pass that made it has completed.
void add_notice(std::string text);

// What a log left out was when it was looked at: none when it could not be
// examined.
std::optional<LeftOutLog> examined_state(const struct stat* info);

// A log left out of the index: its warning logged, its notice kept unless
// it was said already for the log as it is.
void skip_log(const std::string& path, std::optional<LeftOutLog> state, std::string_view log_text,
              std::string notice);

// The notice of a log that could not be read.
std::string unreadable_log(const std::filesystem::path& path, std::string_view cause);

}  // namespace threadseek::index_internal
