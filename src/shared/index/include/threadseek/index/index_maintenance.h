#pragma once
// Keeping the conversation index usable while it is built, rebuilt or found
// damaged:
//  - a full rebuild builds the new index in a folder of its own inside the
//    cache folder and swaps it in only once it is committed, so the old index
//    keeps answering until then and is kept when the rebuild fails;
//  - a newly created index carries a marker until the first indexing pass
//    over it has completed, so readers can say that results may be
//    incomplete instead of reporting an empty result as all there is;
//  - a process that finds another building the first index waits for that
//    build to complete instead of answering from a part of it;
//  - an index whose meta.json or segments cannot be read is told apart from
//    one that merely cannot be reached, and errors name the fix.
// Everything here that writes runs under the exclusive index lock held by
// the caller.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/error.h"
#include "threadseek/base/error.h"
#include "threadseek/base/file_io.h"
#include "threadseek/index/lock.h"

namespace sorbix::index {
class Index;
}  // namespace sorbix::index
namespace sorbix::search {
class Searcher;
}  // namespace sorbix::search

namespace threadseek {

struct StartupHandOver;
struct StartupOptions;

// The folder a rebuild builds its index in, inside the cache folder. The
// engine never records names starting with "." as its own, so its garbage
// collection leaves the folder alone.
inline constexpr std::string_view kRebuildFolderName = ".rebuild";
// Present in the cache folder from the creation of an index until the first
// indexing pass over it has completed.
inline constexpr std::string_view kIndexBuildingMarkerName = ".index-building";

// True when `cache_dir` holds a committed index (a meta.json).
bool committed_index_exists(const std::filesystem::path& cache_dir);

// Marks the index about to be created in `cache_dir` as incomplete; does
// nothing when a meta.json is already there. Never fails: without the marker
// readers only lose the "incomplete" note.
void mark_index_incomplete(const std::filesystem::path& cache_dir);
// Removes the marker after a completed indexing pass. Never fails.
void mark_index_complete(const std::filesystem::path& cache_dir);
// True while the index of `cache_dir` is marked incomplete: being built by
// some process, or left so by a pass that was stopped (the next pass goes on
// with it).
bool index_build_in_progress(const std::filesystem::path& cache_dir);

// Full rebuild of the index of `cache_dir` from `files`, under the exclusive
// index lock held by the caller. With an index in place that the engine can
// open, the new one is built in the rebuild folder and swapped in once
// committed (the old one answers until then and stays when the build fails;
// the disk must hold both for a while). Without one, the folder is emptied
// (the lock file stays) and the index is built in place.
Result<void> rebuild_conversation_index(const std::filesystem::path& cache_dir, std::vector<std::filesystem::path> files);

// Removes the rebuild folder a stopped rebuild left behind. Under the
// exclusive lock; a failure is logged.
void remove_abandoned_rebuild(const std::filesystem::path& cache_dir);

// Empties `cache_dir` (the lock file stays) for an index made anew in its
// place, marking that index as being built first: a process that finds the
// lock held meanwhile waits for the new index instead of reading what is
// being removed.
Result<void> empty_cache_folder_for_rebuild(const std::filesystem::path& cache_dir);

// After an exclusive acquisition of the index lock was refused as busy
// (`busy`): another process is indexing. When it is building the first index
// (no meta.json yet, or one still marked as being built) or repairing one
// (the index or the cache of indexed files cannot be read, as a search would
// read them), waits, up to `timeout`, until either the index can be read
// whole (the refusal is returned, the caller skips its pass and reads it) or
// the lock can be taken (returned: the holder went away first, so the caller
// goes on, and repairs what is still damaged). Any other lock error is
// returned as it is. With the refusal, `hand_over` holds the index, its reader (following commits as `options` say)
// and the cache when they could be read, and `hand_over.other_pass` says whether
// the holder's pass was still running when this process gave up waiting.
Result<IndexLock> await_other_pass(const std::filesystem::path& cache_dir, Result<IndexLock> busy,
                                   const StartupOptions& options, StartupHandOver& hand_over,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when the engine error says that the index files themselves are
// missing or damaged (a rebuild mends it), not that they could not be reached
// (permissions, resources).
bool is_index_damage(const sorbix::SorbixError& error);
bool is_index_damage(const Error& error);

// The index file an index-damage error names, by its name in the index
// folder, in a few words for a one-line notice ("meta.json is damaged",
// "<segment file> is missing"); none when the error names no file. The
// engine's own text can hold a whole meta.json.
std::optional<std::string> damaged_index_file(const Error& error);

// Checks every file of every segment of `searcher`, the index of `folder`:
// each is read whole and compared with the checksum of its footer, and the
// postings, terms and positions of every indexed field are opened as
// searches open them (the segment keeps them for its searches); the failure
// is the engine's. A file that passed once, in this process or in another
// one that recorded it in the folder's "checked-segments" file, and is still
// the same file (FileIdentity: device, inode, size, modification and change
// time), is not read again: segment files never change once written, so
// only damage from outside changes them, and that changes their times. A
// record that is missing, damaged or not this program's (an older version's
// included) is ignored (every file is checked) and written anew after the
// check, naming the files of this index only (docs/formats/cache-folder.md).
Result<void> check_segments(const sorbix::search::Searcher& searcher, const std::filesystem::path& folder);
// Whether the index committed in `folder` now lacks a file of `searcher`'s
// segments: a commit, merge or rebuild of another process let go of them
// after the snapshot was read, so a file of it that is gone is no damage and
// the index is opened again. False when the index cannot be read now.
bool index_moved_on(const sorbix::search::Searcher& searcher, const std::filesystem::path& folder);
// The same over every committed segment of `index` in `folder`, opened first.
Result<void> check_segments(const sorbix::index::Index& index, const std::filesystem::path& folder);
// Forgets which segment files passed, so the next check reads them all
// again: for benchmarks that measure the first open of a process many times
// over, and for tests that play a new process.
void forget_checked_segments() noexcept;
// The same, and removes the record of `folder`: after a read of the index
// failed on damage, the next process checks every segment again.
void forget_checked_segments(const std::filesystem::path& folder) noexcept;

inline constexpr std::string_view kCheckedSegmentsFileName = "checked-segments";
// One file of a segment that passed the check: its name in the index folder
// and its identity then.
struct CheckedSegmentFile {
  std::string name;
  FileIdentity identity;
  bool operator==(const CheckedSegmentFile&) const = default;
};
// The record's text: a header line, one line per file (in byte order of the
// names, each once), then "end {count} {checksum}"; decoding gives none for
// any text that is not exactly that.
std::string encode_checked_segments(const std::vector<CheckedSegmentFile>& files);
std::optional<std::vector<CheckedSegmentFile>> decode_checked_segments(std::string_view text);
// check_segments for the committed index of `cache_dir`, opened first, every
// segment checked whatever the record says.
Result<void> check_index_readable(const std::filesystem::path& cache_dir);

// An error of opening the index of `cache_dir` for reading, with the fix
// named when it is one a rebuild mends: no index yet, or a damaged one.
Error with_index_fix(const std::filesystem::path& cache_dir, Error error);

}  // namespace threadseek
