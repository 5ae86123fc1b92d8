#pragma once
// What the update pass and the start-up pass share: the log targets, the
// lookup of a walk's logs in the cache, the time read from the environment.

#include <chrono>
#include <filesystem>
#include <optional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sorbix/common/datetime.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/log_offsets.h"

namespace threadseek::index_internal {

constexpr std::string_view kCacheTarget = "threadseek::shared::cache";
constexpr std::string_view kUtilsTarget = "threadseek::shared::utils";

// A time in milliseconds from the environment variable `name`, else
// `fallback`.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback);

// The record of offsets in `cache_dir` (log_offsets.h) when it goes with the
// last commit of `index` and the documents of `metadata`, the cache of that
// folder, were made with the parser settings of this process; nothing when
// it does not, is missing or is damaged, or when the index is new.
Result<std::optional<LogOffsets>> committed_log_offsets(const std::filesystem::path& cache_dir,
                                                        const CacheMetadata& metadata, ConversationIndex& index);

// Finds the cache entries of a walk's logs, asked in walk order. A walk
// lists the logs name by name in byte order, which is the order the cache
// keeps its paths in, so a log's entry is mostly the one after the entry of
// the log before it: one comparison of bytes instead of a search down the
// tree (whose comparisons walk the long shared beginning of every path). A
// path whose entry is elsewhere, or that the map takes as equal without the
// same bytes (a doubled "/"), is searched for as before.
class WalkOrderLookup {
 public:
  using Files = std::map<std::string, FileMetadata, PathTextLess>;

  explicit WalkOrderLookup(Files& files) : files_(files), next_(files.begin()) {}

  Files::iterator find(const std::string& path) {
    Files::iterator entry = next_;
    if (entry == files_.end() || entry->first != path) {
      entry = files_.lower_bound(path);
      if (entry != files_.end() && files_.key_comp()(path, entry->first)) {
        next_ = entry;  // where the next log's entry is likely to be
        return files_.end();
      }
    }
    if (entry != files_.end()) next_ = std::next(entry);
    return entry;
  }

  // Removes the entry of `path`, if any; true when there was one.
  bool erase(const std::string& path) {
    const Files::iterator entry = find(path);
    if (entry == files_.end()) return false;
    next_ = files_.erase(entry);
    return true;
  }

 private:
  Files& files_;
  Files::iterator next_;
};

}  // namespace threadseek::index_internal
