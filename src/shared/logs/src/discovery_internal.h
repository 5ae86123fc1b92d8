#pragma once
// What the parts of discovery share: the walk below the projects folder, the
// folders a record of listed folders holds, and the order of walked paths.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/function_ref.h"
#include "threadseek/base/path_order.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"

namespace threadseek {
namespace discovery_internal {

constexpr const char* kLogTarget = "threadseek::shared::path_utils";
constexpr std::string_view kExtension = ".jsonl";

// A folder as it was when a walk listed it: its identity, its times and its
// logs and sub-folders in name order. `rel` is its path below the projects
// folder. The bytes are held by whoever made it (a walk, or the record read
// back), through the pointer that shares it.
struct RememberedEntry {
  std::string_view name;
  unsigned char type;  // DT_REG for a log, DT_DIR
};
struct RememberedFolder {
  std::string_view rel;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec modified{};
  timespec changed{};
  std::span<const RememberedEntry> entries;
};

using RememberedList = std::vector<std::shared_ptr<const RememberedFolder>>;

}  // namespace discovery_internal

struct ListedFolders::State {
  std::string root;
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  discovery_internal::RememberedList folders;  // walk order, which is the order of PathTextLess
  bool changed = false;
  std::optional<std::int64_t> trust_before;  // set by tests

  const std::shared_ptr<const discovery_internal::RememberedFolder>* find(std::string_view rel) const {
    const auto found = std::lower_bound(folders.begin(), folders.end(), rel, [](const auto& folder, std::string_view key) {
      return PathTextLess{}(folder->rel, key);
    });
    return found == folders.end() || (*found)->rel != rel ? nullptr : &*found;
  }
};

namespace discovery_internal {

// How a walk is run: whether each log's metadata is read on the walk's
// threads, and what to do for each folder it opens, before listing it.
struct WalkOptions {
  bool stat_logs = false;
  FolderHook* on_folder = nullptr;
  // The record of folders the walk uses and then replaces; none: every
  // folder is listed.
  ListedFolders::State* record = nullptr;
  // Set by the walk from `record`: the record that holds for this projects
  // folder (none: it is for another one), and whether a new one is collected.
  const ListedFolders::State* known = nullptr;
  bool remember = false;
  // Folders whose times are at or after this second are not remembered.
  std::int64_t trust_before = 0;
  // Only folders on the projects folder's file system are remembered.
  dev_t root_dev = 0;
};

// `folder` and `name` joined by one "/".
std::string join(std::string_view folder, std::string_view name);

// The whole walk below `root`. The entries of the projects folder are the
// parts; with many of them they are walked on a few threads (the walk is
// bound by system calls) and joined in order, so the result is that of one
// depth-first walk. `visit(path)` runs on the caller's thread in walk order,
// and unreadable folders are reported when the walk is done. `expect(n)` is
// told the number of logs before the first visit, so results can be sized once.
WalkOutcome walk(const std::filesystem::path& root, WalkOptions options, sorbix::FunctionRef<void(DiscoveredLog)> visit,
                 sorbix::FunctionRef<void(std::size_t)> expect = [](std::size_t) {});

}  // namespace discovery_internal
}  // namespace threadseek
