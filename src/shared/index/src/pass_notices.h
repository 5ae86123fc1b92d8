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
std::optional<LeftOutLog> left_out_state(const struct stat* info);

// A log left out of the index: its warning logged, its notice kept unless
// it was said already for the log as it is.
void skip_log(const std::string& path, std::optional<LeftOutLog> state, std::string_view log_text,
              std::string notice);

// The notice of a log that could not be read.
std::string unreadable_log(const std::filesystem::path& path, std::string_view cause);

// A log whose metadata could not be read (`error`, an errno other than
// "gone"): neither indexed nor counted, its entry (when `indexed`, the cache
// has one) kept as it is. Said as skip_log says a log: once, and again when
// it fails otherwise or after examined_log.
void note_unexaminable_log(const std::string& path, int error, bool indexed);

// A log whose metadata could be read: a later failure to examine it is
// said again. Costs no lock while no log is held as unexaminable.
void examined_log(std::string_view path);

}  // namespace threadseek::index_internal
