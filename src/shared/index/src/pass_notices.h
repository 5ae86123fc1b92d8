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

// Why a pass did not index a log as it is now.
enum class SkipCause {
  unreadable,    // its metadata or its bytes could not be read
  invalid_path,  // its path is not UTF-8, which the cache cannot keep
  unindexable,   // another cause, told by the detail (a time the cache cannot hold)
};

// A log the pass did not index, and what becomes of it: an `indexed` one
// (the cache has an entry for it) is kept in the index as it was, any other
// is left out of it.
struct Skip {
  SkipCause cause = SkipCause::unreadable;
  std::string detail;  // the error
  bool indexed = false;
};

// A log not indexed: its warning logged, its notice kept unless it was said
// already for the log as it is. The notices of the logs of one folder left
// for the same cause are said in one line.
void skip_log(const std::string& path, std::optional<LeftOutLog> state, std::string_view log_text, Skip skip);

// A log whose metadata could not be read (`error`, an errno other than
// "gone"): neither indexed nor counted, its entry (when `indexed`, the cache
// has one) kept as it is. Said as skip_log says a log: once, and again when
// it fails otherwise or after examined_log.
void note_unexaminable_log(const std::string& path, int error, bool indexed);

// `count` indexed logs read again whole by a pass, its documents committed,
// because their documents were made with other settings (`reason`): logged
// as a warning and kept for take_logs_read_again or the notices.
void note_logs_read_again(std::uint64_t count, std::string reason);

// A log whose metadata could be read: a later failure to examine it is
// said again. Costs no lock while no log is held as unexaminable.
void examined_log(std::string_view path);

}  // namespace threadseek::index_internal
