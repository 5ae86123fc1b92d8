#pragma once
// Finding the assistant's conversation logs: every "*.jsonl" file below the
// "projects" folder, the newest one, the one of a session id, and the path at
// which a session's file is expected.
//
// The walk takes the projects folder literally (characters such as "[" or "*"
// in its path have no special meaning), visits hidden entries too, lists each
// folder's entries in byte order and goes depth-first, so a folder's logs and
// sub-folders come in the order of their names. Symbolic links are followed;
// a link back to a folder being walked is not entered again. Only regular
// files (after following links) are listed. A folder that cannot be read is
// left out and reported once per process, one error-level line per walk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "threadseek/shared/config.h"
#include "threadseek/shared/error.h"

namespace threadseek {

// The logs below projects_dir(), in walk order. A missing projects folder
// gives an empty list; only the path lookup fails.
Result<std::vector<std::filesystem::path>> discover_conversation_files();
Result<std::vector<std::filesystem::path>> discover_conversation_files(const Config& config);

// The log with the latest modification time (the later one in walk order on
// a tie); none when there is none or anything fails.
std::optional<std::filesystem::path> find_newest_conversation_file();
std::optional<std::filesystem::path> find_newest_conversation_file(const Config& config);

// The log named "{id}.jsonl", else the only log whose name (without its
// extension) begins with `id`; none when no log matches, and the error
// "session id '{}' matches {} files: {}" when several do.
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id);
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id, const Config& config);

// DATA/projects/{project path with "/", "\" and "." made "-"}/{id}.jsonl;
// none when the data folder is unknown or the id could name another folder
// (it holds "/" or a NUL byte). The file is not checked.
std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id);
std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id,
                                                       const Config& config);

// The text with every occurrence of the home folder replaced by "~", made
// safe for a terminal (control characters become U+FFFD). "" and "unknown"
// come back unchanged.
std::string display_path(std::string_view path);

}  // namespace threadseek
