#pragma once
// The walk's record of the folders it listed, kept from one process to the next.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "threadseek/base/error.h"

namespace threadseek {

// What walks learned of the folders they listed, kept from one process to
// the next ("listed-folders" in the cache folder, docs/formats/cache-folder.md),
// so that a walk does not list again a folder that cannot have changed: one
// whose device, inode, modification and change times are those it had when it
// was listed. Adding, removing or renaming an entry sets a folder's
// modification time, and setting that time by hand sets its change time, so
// such a folder holds the same entries: its logs are only stat'ed (for their
// size and time) and its sub-folders checked the same way, by their own
// times. A folder is remembered only when it was listed from its real name
// (not through a link), holds nothing but logs and folders (no links, no
// entries of unknown type: those are looked at by every walk), and neither of
// its times was within 2 s of the walk (a change in the same tick of the
// clock as the listing would leave its times as they were). Anything else is
// listed as by a walk without a record, and so is every folder of a projects
// folder that is not on a local file system (a network file system may
// answer from what it cached), or that lies on another file system below it.
class ListedFolders {
 public:
  ListedFolders();
  ~ListedFolders();
  ListedFolders(ListedFolders&&) noexcept;
  ListedFolders& operator=(ListedFolders&&) noexcept;

  // The record in `file`; one that is missing, damaged, or made for another
  // projects folder gives an empty record (every folder is listed).
  static ListedFolders load(const std::filesystem::path& file);
  // The record's bytes, and back; decoding gives none for any text that is
  // not exactly what encode() writes.
  std::string encode() const;
  static std::optional<ListedFolders> decode(std::string_view text);
  // Replaces `file` in one step (mode 0600) when the last walk changed the
  // record; nothing otherwise.
  Result<void> save_if_changed(const std::filesystem::path& file);

  // Folders remembered; whether the last walk changed what is remembered.
  std::size_t size() const noexcept;
  bool changed() const noexcept;
  // Walks remember only folders whose times lie before this second (seconds
  // since 1970); by default 2 s before the walk starts. For tests, which
  // cannot wait for their folders to grow old.
  void trust_times_before(std::int64_t second) noexcept;

  struct State;
  State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};
inline constexpr std::string_view kListedFoldersFileName = "listed-folders";

}  // namespace threadseek
