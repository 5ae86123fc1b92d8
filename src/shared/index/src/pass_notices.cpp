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

namespace {

constexpr std::string_view kCacheTarget = "threadseek::shared::cache";

// What the passes of this process repaired or left out, until taken. Skipped
// logs are named up to a bound and counted past it, so that a folder of
// unreadable logs gives a few lines, not one a log.
constexpr std::size_t kNamedSkips = 10;
std::mutex notices_mutex;
std::vector<std::string> notices;
std::size_t named_skips = 0, unnamed_skips = 0;
// Each log left out, with its state then (when it could be examined) and the
// notice that said so: a pass that leaves it out again, unchanged and for
// the same cause, says nothing new.
struct LeftOutRecord {
  std::optional<LeftOutLog> state;
  std::string notice;
};
std::unordered_map<std::string, LeftOutRecord> left_out;
// Of them, those that could not be examined (no state), under the mutex;
// mirrored for examined_log, which most passes call for every log.
std::size_t unexamined = 0;
std::atomic<bool> any_unexamined{false};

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

// A log left out of the index: its warning logged, its notice kept unless
// it was said already for the log as it is.
void skip_log(const std::string& path, std::optional<LeftOutLog> state, std::string_view log_text,
              std::string notice) {
  LOG_WARN(kCacheTarget, "{}", log_text);
  const std::lock_guard guard(notices_mutex);
  auto [record, added] = left_out.try_emplace(path);
  if (!added && record->second.state == state && record->second.notice == notice) return;
  const bool was_unexamined = !added && !record->second.state;
  if (was_unexamined != !state) {
    unexamined = was_unexamined ? unexamined - 1 : unexamined + 1;
    any_unexamined.store(unexamined > 0, std::memory_order_relaxed);
  }
  record->second = LeftOutRecord{.state = state, .notice = notice};
  if (named_skips == kNamedSkips) {
    ++unnamed_skips;
    return;
  }
  ++named_skips;
  notices.push_back(std::move(notice));
}

std::string unreadable_log(const fs::path& path, std::string_view cause) {
  return fmt::format("{} could not be read and is left out of the index: {}", path_display(path), cause);
}

void note_unexaminable_log(const std::string& path, int error, bool indexed) {
  const std::string cause = os_error(error).message();
  const fs::path shown(path);
  skip_log(path, std::nullopt, fmt::format("Skipping {}: {}", path_display(shown), cause),
           indexed ? fmt::format("{} could not be read; the index keeps it as it was: {}", path_display(shown), cause)
                   : unreadable_log(shown, cause));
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
  if (unnamed_skips > 0) {
    taken.push_back(fmt::format("{} more log{} left out of the index", unnamed_skips,
                                unnamed_skips == 1 ? " is" : "s are"));
  }
  named_skips = unnamed_skips = 0;
  return taken;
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
