#pragma once
// Finding the log of one session, and the path at which a session's log is
// expected.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "threadseek/base/config.h"
#include "threadseek/base/error.h"
#include "threadseek/logs/discovery.h"

namespace threadseek {

// The log named "{id}.jsonl", else the only log whose name (without its
// extension) begins with `id`; none when no log matches, and the error
// "session id '{}' matches {} files: {}" when several do.
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id);
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id, const Config& config);
// The same choice among `logs` (a listing in walk order, as LogFolderWatch
// keeps one), without a walk of its own.
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id,
                                                              std::span<const DiscoveredLog> logs);

// DATA/projects/{project path with "/", "\" and "." made "-"}/{id}.jsonl;
// none when the data folder is unknown or the id could name another folder
// (it holds "/" or a NUL byte). The file is not checked.
std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id);
std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id,
                                                       const Config& config);

}  // namespace threadseek
