// Checking the files of the index's segments whole, once per file, with the
// record of the files that passed.
#include "threadseek/index/index_maintenance.h"

#include <unistd.h>

#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/managed_directory.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/search/searcher.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/record_file.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/engine_error.h"

namespace threadseek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "threadseek::shared::index";

constexpr std::string_view kRecordHeader = "threadseek checked segments 2\n";

std::mutex checked_files_mutex;
// Per cache folder, the segment files that passed, by name, with their
// identity when they did.
std::map<fs::path, std::map<std::string, FileIdentity, std::less<>>> checked_files;
// The cache folders whose record of checked segments was read in this process.
std::set<fs::path> records_read;

}  // namespace

std::string encode_checked_segments(const std::vector<CheckedSegmentFile>& files) {
  std::string text(kRecordHeader);
  auto to = std::back_inserter(text);
  for (const CheckedSegmentFile& file : files) {
    const FileIdentity& id = file.identity;
    fmt::format_to(to, "file {} {} {} {}.{} {}.{} {}:", id.dev, id.ino, id.size, id.mtime.tv_sec, id.mtime.tv_nsec,
                   id.ctime.tv_sec, id.ctime.tv_nsec, file.name.size());
    text += file.name;
    text += '\n';
  }
  seal_record(text, files.size());
  return text;
}

std::optional<std::vector<CheckedSegmentFile>> decode_checked_segments(std::string_view text) {
  RecordReader in(text);
  if (!in.word(kRecordHeader)) return std::nullopt;
  std::vector<CheckedSegmentFile> files;
  while (in.word("file ")) {
    CheckedSegmentFile file;
    FileIdentity& id = file.identity;
    if (!in.number(id.dev, ' ') || !in.number(id.ino, ' ') || !in.number(id.size, ' ') || !in.time(id.mtime, ' ') ||
        !in.time(id.ctime, ' ') || !in.bytes(file.name)) {
      return std::nullopt;
    }
    // In byte order of the names, each once.
    if (!files.empty() && !(files.back().name < file.name)) return std::nullopt;
    files.push_back(std::move(file));
  }
  if (!record_sealed(text, in.at(), files.size())) return std::nullopt;
  return files;
}

namespace {

// Takes in the record of `folder` once per process; a record that is missing,
// damaged or not this program's adds nothing, so every file is checked.
void read_checked_segments_record(const fs::path& folder) {
  {
    const std::lock_guard guard(checked_files_mutex);
    if (!records_read.insert(folder).second) return;
  }
  auto text = read_whole_file(folder / kCheckedSegmentsFileName);
  if (!text) return;
  auto files = decode_checked_segments(*text);
  if (!files) {
    LOG_DEBUG(kTarget, "Ignoring the damaged {}", path_display(folder / kCheckedSegmentsFileName));
    return;
  }
  const std::lock_guard guard(checked_files_mutex);
  auto& known = checked_files[folder];
  for (CheckedSegmentFile& file : *files) known.insert_or_assign(std::move(file.name), file.identity);
}

// Whether the file `name` of `folder`, whose identity is `identity` now,
// passed a check as it is.
bool passed_before(const fs::path& folder, const std::string& name, const FileIdentity& identity) {
  const std::lock_guard guard(checked_files_mutex);
  const auto in_folder = checked_files.find(folder);
  if (in_folder == checked_files.end()) return false;
  const auto file = in_folder->second.find(name);
  return file != in_folder->second.end() && file->second == identity;
}

// Whether `name` is one of the files an open of a field's postings reads:
// its postings, positions and terms.
bool read_by_postings(const sorbix::index::SegmentReader& segment, const fs::path& name) {
  using sorbix::index::SegmentComponent;
  for (SegmentComponent component : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::Terms}) {
    if (name == sorbix::index::segment_file_name(segment.segment_id(), component, std::nullopt)) return true;
  }
  return false;
}

// `trusted`: whether the record of earlier checks may spare a file.
Result<void> check_segments_with(const sorbix::search::Searcher& searcher, const fs::path& folder, bool trusted) {
  if (trusted) read_checked_segments_record(folder);
  const sorbix::ManagedDirectory& directory = searcher.index().directory();
  const sorbix::schema::Schema& schema = searcher.schema();
  // The files of every segment of the searcher, all checked.
  std::map<std::string, FileIdentity, std::less<>> passed;
  bool complete = true;  // every file has an identity
  bool news = false;     // one of them was not in the record
  for (const auto& segment : searcher.segment_readers()) {
    std::vector<CheckedSegmentFile> checked;  // the files of this segment checked now
    bool fresh = false;                       // one of them was checked now
    bool postings = false;                    // one of those a field's postings open reads
    for (const fs::path& name : segment.files()) {
      const std::optional<FileIdentity> identity = file_identity(folder / name);
      if (identity && trusted && passed_before(folder, name.native(), *identity)) {
        passed.emplace(name.native(), *identity);
        continue;
      }
      // Read whole and compared with its footer: a damaged byte anywhere is
      // found now, not shown by a search that reads it (a stored text with
      // a changed letter) or met by one that fails.
      if (auto body = directory.open_read_checked(name); !body) {
        return std::unexpected(from_engine_error(sorbix::SorbixError::open_read(std::move(body.error()))));
      }
      LOG_DEBUG(kTarget, "Checked {}", path_display(folder / name));
      fresh = true;
      postings = postings || read_by_postings(segment, name);
      if (identity) {
        checked.push_back(CheckedSegmentFile{name.native(), *identity});
      } else {
        complete = false;
      }
    }
    if (!fresh) continue;
    // A segment opens the postings, terms and positions of a field at the
    // first search of that field (and keeps them): opened here for every
    // indexed field, so that what a search would meet is met now.
    if (postings) {
      for (std::size_t id = 0; id < schema.num_fields(); ++id) {
        const sorbix::schema::Field field(static_cast<std::uint32_t>(id));
        if (!schema.get_field_entry(field).is_indexed()) continue;
        SORBIX_TRY_DISCARD(from_engine(segment.inverted_index(field)));
      }
    }
    // Known only once the whole segment passed.
    {
      const std::lock_guard guard(checked_files_mutex);
      auto& known = checked_files[folder];
      for (const CheckedSegmentFile& file : checked) known.insert_or_assign(file.name, file.identity);
    }
    news = news || !checked.empty();
    for (CheckedSegmentFile& file : checked) passed.emplace(std::move(file.name), file.identity);
  }
  // What this process keeps follows the index too: a long-running server
  // commits a segment per reindex, and the files of segments merged away
  // would otherwise pile up for its whole life.
  if (complete) {
    const std::lock_guard guard(checked_files_mutex);
    checked_files[folder] = passed;
  }
  // Recorded for the next processes: only the files of this index, so the
  // record never names more than the index has. A record that cannot be
  // written (a read-only folder) only costs them the check.
  if (news && complete) {
    std::vector<CheckedSegmentFile> files;
    files.reserve(passed.size());
    for (auto& [name, identity] : passed) files.push_back(CheckedSegmentFile{name, identity});
    if (auto written = replace_record_file(folder / kCheckedSegmentsFileName, encode_checked_segments(files));
        !written) {
      LOG_DEBUG(kTarget, "Cannot record the checked segments in {}: {}", path_display(folder),
                written.error().message());
    }
  }
  return {};
}

}  // namespace

Result<void> check_segments(const sorbix::search::Searcher& searcher, const fs::path& folder) {
  return check_segments_with(searcher, folder, true);
}

void forget_checked_segments() noexcept {
  const std::lock_guard guard(checked_files_mutex);
  checked_files.clear();
  records_read.clear();
}

void forget_checked_segments(const fs::path& folder) noexcept {
  forget_checked_segments();
  ::unlink((folder / kCheckedSegmentsFileName).c_str());
}

bool index_moved_on(const sorbix::search::Searcher& searcher, const fs::path& folder) {
  auto now = sorbix::index::Index::open_in_dir(folder);
  if (!now) return false;
  auto metas = now->searchable_segment_metas();
  if (!metas) return false;
  std::set<fs::path> named;
  for (const auto& meta : *metas) {
    for (fs::path& file : meta.list_files()) named.insert(std::move(file));
  }
  for (const auto& segment : searcher.segment_readers()) {
    for (const fs::path& file : segment.files()) {
      if (!named.contains(file)) return true;
    }
  }
  return false;
}

Result<void> check_segments(const sorbix::index::Index& index, const fs::path& folder) {
  SORBIX_ASSIGN_OR_RETURN(
      auto reader, from_engine(index.reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build()));
  return check_segments(reader.searcher(), folder);
}

Result<void> check_index_readable(const fs::path& cache_dir) {
  SORBIX_ASSIGN_OR_RETURN(auto index, from_engine(sorbix::index::Index::open_in_dir(cache_dir)));
  SORBIX_ASSIGN_OR_RETURN(
      auto reader, from_engine(index.reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build()));
  return check_segments_with(reader.searcher(), cache_dir, false);
}

}  // namespace threadseek
