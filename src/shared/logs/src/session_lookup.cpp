/*
 * Finds the log file of a session from its id, and builds or shortens paths for that purpose. Each
 * search offers log paths one by one to a SessionFileMatch, whose result is taken once at the end:
 * one path, none, or an error when an abbreviated id fits several logs. The paths come from a
 * fresh walk of the projects folder or from a list the caller already has.
 */
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/session_lookup.h"

#include "discovery_internal.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/try.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"

namespace threadseek {
using namespace discovery_internal;
namespace {

// The file name without its last extension, as the session id of a log.
std::string_view file_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot at the very start does not begin an extension, so ".jsonl" stays whole, while
  // "a.b.jsonl" gives "a.b".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The choice among logs offered in walk order: the exact name wins at once,
// else the one log whose name begins with the id.
class SessionFileMatch {
 public:
  // The id is held as a view, so its text must outlive the match.
  explicit SessionFileMatch(std::string_view id) : id_(id) {}

  void offer(std::string_view path) {
    if (exact_) return;
    const std::string_view stem = file_stem(path);
    // Names that are empty or not UTF-8 can never match, not even as candidates.
    if (stem.empty() || !is_valid_utf8(stem)) return;
    if (stem == id_) {
      exact_ = std::string(path);
    } else if (stem.starts_with(id_)) {
      candidates_.emplace_back(path);
    }
  }

  // Callable only on an rvalue, because it moves the stored paths out and leaves the match spent.
  // Finding nothing is a success with an empty optional; only several candidates without an exact
  // name are an error.
  Result<std::optional<std::filesystem::path>> result() && {
    if (exact_) return std::filesystem::path(std::move(*exact_));
    if (candidates_.empty()) return std::optional<std::filesystem::path>();
    if (candidates_.size() == 1) return std::filesystem::path(std::move(candidates_.front()));
    std::string list;
    for (const std::string& candidate : candidates_) {
      if (!list.empty()) list += ", ";
      list += terminal_safe_text(candidate);
    }
    return fail(fmt::format("session id '{}' matches {} files: {}", id_, candidates_.size(), list));
  }

 private:
  std::string_view id_;
  std::optional<std::string> exact_;
  std::vector<std::string> candidates_;
};


}  // namespace

Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id, const Config& config) {
  SORBIX_ASSIGN_OR_RETURN(auto root, projects_dir(config));
  SessionFileMatch match(id);
  // The walk cannot be stopped early from inside; an exact match simply
  // ignores what follows.
  walk(root, WalkOptions{}, [&](DiscoveredLog log) { match.offer(log.path); });
  return std::move(match).result();
}

Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id,
                                                              std::span<const DiscoveredLog> logs) {
  SessionFileMatch match(id);
  for (const DiscoveredLog& log : logs) match.offer(log.path);
  return std::move(match).result();
}

Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id) {
  return find_session_file(id, Config::get());
}

// Builds the path where the log would lie, without checking that it exists. "/", "\" and "." in
// the project path become "-", so "/home/u/my.app" gives the folder "-home-u-my-app".
std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id, const Config& config) {
  // The id must stay a single file name: a "/" would split it into folders, and a zero byte would
  // end the path early in system calls.
  if (session_id.find('/') != std::string_view::npos || session_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto data = assistant_data_dir(config);
  if (!data) return std::nullopt;
  std::string folder(project_path);
  std::replace_if(folder.begin(), folder.end(), [](char c) { return c == '/' || c == '\\' || c == '.'; }, '-');
  return *data / "projects" / folder / fmt::format("{}.jsonl", session_id);
}

std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id) {
  return session_file_path(project_path, session_id, Config::get());
}

std::string display_path(std::string_view path) {
  if (path.empty() || path == "unknown") return std::string(path);
  const auto home = home_dir();
  const std::string home_text = home ? lossy_utf8(home->native()) : std::string();
  // An empty home text would be found at every position without moving pos, and the loop below
  // would not end.
  if (home_text.empty()) return terminal_safe_text(path);
  std::string out;
  out.reserve(path.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = path.find(home_text, pos);
    if (found == std::string_view::npos) break;
    out.append(path.substr(pos, found - pos));
    out.push_back('~');
    pos = found + home_text.size();
  }
  out.append(path.substr(pos));
  // Made terminal-safe only after the replacement, so the search for the home folder runs on the
  // path as given.
  return terminal_safe_text(out);
}
}  // namespace threadseek
