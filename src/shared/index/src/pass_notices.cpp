#include "threadseek/index/index_update.h"

#include "pass_notices.h"

#include <malloc.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/try.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/lock.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/logs/tagging.h"


namespace threadseek {
namespace fs = std::filesystem;
using index_internal::Skip;
using index_internal::SkipCause;

namespace {

constexpr std::string_view kCacheTarget = "threadseek::shared::cache";

// What the passes of this process repaired or left out, until taken. The
// logs not indexed are said one line a folder and cause, up to a bound of
// lines, and counted past it, so that a folder of unreadable logs gives one
// line, and many such folders a few.
constexpr std::size_t kNamedSkips = 10;
std::mutex notices_mutex;
std::vector<std::string> notices;
// The logs not indexed since the notices were last taken, in the order met.
struct PendingSkip {
  std::string path;
  Skip skip;
};
std::vector<PendingSkip> pending_skips;
// The indexed logs read again for other settings since last taken, and why
// (as the last pass said it).
std::uint64_t logs_read_again = 0;
std::string read_again_reason;

// The text of logs_read_again, under the mutex; nothing when there is none.
std::optional<std::string> read_again_text() {
  if (logs_read_again == 0) return std::nullopt;
  return fmt::format("{} indexed log{} read again whole: {}", logs_read_again,
                     logs_read_again == 1 ? " was" : "s were", read_again_reason);
}
// Each log left out, with its state then (when it could be examined) and
// why: a pass that leaves it out again, unchanged and for the same cause,
// says nothing new.
struct LeftOutRecord {
  std::optional<LeftOutLog> state;
  Skip skip;
};
bool same_skip(const Skip& a, const Skip& b) {
  return a.cause == b.cause && a.detail == b.detail && a.indexed == b.indexed;
}
std::unordered_map<std::string, LeftOutRecord> left_out;
// Of them, those that could not be examined (no state), under the mutex;
// mirrored for examined_log, which most passes call for every log.
std::size_t unexamined = 0;
std::atomic<bool> any_unexamined{false};

// The notice of one log not indexed.
std::string skip_notice(const std::string& path, const Skip& skip) {
  const std::string shown = path_display(fs::path(path));
  switch (skip.cause) {
    case SkipCause::unreadable:
      return skip.indexed ? fmt::format("{} could not be read; the index keeps it as it was: {}", shown, skip.detail)
                          : fmt::format("{} could not be read and is left out of the index: {}", shown, skip.detail);
    case SkipCause::invalid_path:
      return fmt::format("{} is left out of the index: its path contains invalid UTF-8 characters", shown);
    case SkipCause::unindexable:
      return skip.indexed ? fmt::format("{} cannot be indexed; the index keeps it as it was: {}", shown, skip.detail)
                          : fmt::format("{} is left out of the index: {}", shown, skip.detail);
  }
  return {};
}

// The notice of `count` logs of `folder` not indexed for one cause, `kept`
// of them kept in the index as they were and the others left out.
std::string folder_skip_notice(const std::string& folder, std::size_t count, std::size_t kept, const Skip& skip) {
  const std::string shown = path_display(fs::path(folder));
  if (skip.cause == SkipCause::invalid_path) {
    return fmt::format("{} logs in {} are left out of the index: their paths contain invalid UTF-8 characters", count,
                       shown);
  }
  const std::string_view what = skip.cause == SkipCause::unreadable ? "could not be read" : "cannot be indexed";
  std::string fate;
  if (kept == 0) {
    fate = " and are left out of the index";
  } else if (kept == count) {
    fate = "; the index keeps them as they were";
  } else {
    fate = fmt::format("; the index keeps {} as {} and leaves out the other {}", kept,
                       kept == 1 ? "it was" : "they were", count - kept);
  }
  return fmt::format("{} logs in {} {}{}: {}", count, shown, what, fate, skip.detail);
}

// The lines of the pending skips: one a folder and cause (the log's own
// notice for a folder with one such log), in the order of the folders (the
// parse threads meet them in any order), up to kNamedSkips; the logs of the
// lines past it are counted, those left out apart from those kept as they
// were.
std::vector<std::string> skip_notices(const std::vector<PendingSkip>& skips) {
  struct Group {
    std::string folder;
    const Skip* skip = nullptr;
    const std::string* first = nullptr;  // the path of its first log
    std::size_t count = 0;
    std::size_t kept = 0;
  };
  std::vector<Group> groups;
  std::map<std::tuple<std::string, SkipCause, std::string_view>, std::size_t> by_folder;  // into groups
  for (const PendingSkip& pending : skips) {
    std::string folder = fs::path(pending.path).parent_path().native();
    const auto [at, added] =
        by_folder.try_emplace(std::make_tuple(folder, pending.skip.cause, std::string_view(pending.skip.detail)),
                              groups.size());
    if (added) {
      groups.push_back(Group{.folder = std::move(folder),
                             .skip = &pending.skip,
                             .first = &pending.path,
                             .count = 0,
                             .kept = 0});
    }
    Group& group = groups[at->second];
    ++group.count;
    if (pending.skip.indexed) ++group.kept;
  }
  std::vector<std::string> lines;
  std::size_t more_left_out = 0, more_kept = 0;
  for (const auto& [key, at] : by_folder) {
    const Group& group = groups[at];
    if (lines.size() == kNamedSkips) {
      more_kept += group.kept;
      more_left_out += group.count - group.kept;
    } else if (group.count == 1) {
      lines.push_back(skip_notice(*group.first, *group.skip));
    } else {
      lines.push_back(folder_skip_notice(group.folder, group.count, group.kept, *group.skip));
    }
  }
  if (more_left_out > 0) {
    lines.push_back(fmt::format("{} more log{} left out of the index", more_left_out,
                                more_left_out == 1 ? " is" : "s are"));
  }
  if (more_kept > 0) {
    lines.push_back(more_kept == 1
                        ? std::string("1 more log could not be indexed; the index keeps it as it was")
                        : fmt::format("{} more logs could not be indexed; the index keeps them as they were",
                                      more_kept));
  }
  return lines;
}

}  // namespace

namespace index_internal {

void add_notice(std::string text) {
  const std::lock_guard guard(notices_mutex);
  notices.push_back(std::move(text));
}

// What a log left out was when it was looked at: none when it could not be
// examined.
std::optional<LeftOutLog> left_out_state(const struct stat* info) {
  if (info == nullptr) return std::nullopt;
  return LeftOutLog{.size = static_cast<std::uint64_t>(info->st_size),
                    .modified_seconds = info->st_mtim.tv_sec,
                    .changed = info->st_ctim};
}

void skip_log(const std::string& path, std::optional<LeftOutLog> state, std::string_view log_text, Skip skip) {
  LOG_WARN(kCacheTarget, "{}", log_text);
  const std::lock_guard guard(notices_mutex);
  auto [record, added] = left_out.try_emplace(path);
  if (!added && record->second.state == state && same_skip(record->second.skip, skip)) return;
  const bool was_unexamined = !added && !record->second.state;
  if (was_unexamined != !state) {
    unexamined = was_unexamined ? unexamined - 1 : unexamined + 1;
    any_unexamined.store(unexamined > 0, std::memory_order_relaxed);
  }
  record->second = LeftOutRecord{.state = state, .skip = skip};
  pending_skips.push_back(PendingSkip{.path = path, .skip = std::move(skip)});
}

void note_unexaminable_log(const std::string& path, int error, bool indexed) {
  const std::string cause = os_error(error).message();
  skip_log(path, std::nullopt, fmt::format("Skipping {}: {}", path_display(fs::path(path)), cause),
           Skip{.cause = SkipCause::unreadable, .detail = cause, .indexed = indexed});
}

void note_logs_read_again(std::uint64_t count, std::string reason) {
  if (count == 0) return;
  const std::lock_guard guard(notices_mutex);
  logs_read_again += count;
  read_again_reason = std::move(reason);
  LOG_WARN(kCacheTarget, "{}", *read_again_text());
}

void examined_log(std::string_view path) {
  if (!any_unexamined.load(std::memory_order_relaxed)) return;
  const std::lock_guard guard(notices_mutex);
  const auto found = left_out.find(std::string(path));
  if (found == left_out.end() || found->second.state) return;
  left_out.erase(found);
  any_unexamined.store(--unexamined > 0, std::memory_order_relaxed);
}

}  // namespace index_internal

std::vector<std::string> take_pass_notices() {
  // The walks come before the passes that use their listings.
  const std::vector<std::string> walked = take_walk_reports();
  const std::lock_guard guard(notices_mutex);
  std::vector<std::string> taken;
  std::unordered_set<std::string_view> seen;
  for (const std::string& notice : walked) {
    if (seen.insert(notice).second) taken.push_back(notice);
  }
  for (const std::string& notice : notices) {
    if (seen.insert(notice).second) taken.push_back(notice);
  }
  notices.clear();
  if (std::optional<std::string> again = read_again_text()) {
    taken.push_back(std::move(*again));
    logs_read_again = 0;
  }
  const std::vector<std::string> skipped = skip_notices(pending_skips);
  for (const std::string& notice : skipped) {
    if (seen.insert(notice).second) taken.push_back(notice);
  }
  pending_skips.clear();
  return taken;
}

std::optional<std::string> take_logs_read_again() {
  const std::lock_guard guard(notices_mutex);
  std::optional<std::string> text = read_again_text();
  logs_read_again = 0;
  return text;
}

LeftOutLogs left_out_logs() {
  const std::lock_guard guard(notices_mutex);
  LeftOutLogs logs;
  for (const auto& [path, record] : left_out) {
    if (record.state) logs.emplace(path, *record.state);
  }
  return logs;
}

}  // namespace threadseek
