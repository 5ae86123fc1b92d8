/*
 * Keeps a record of the indexed files and their counts, held in memory as metadata_ and stored as
 * JSON in the cache folder. Loading decodes and checks the stored text, while saving encodes the
 * whole record and replaces the file. Clearing empties the folder, resets the record and saves it
 * again. The statistics and the stale count combine the record with fresh stat calls and change
 * nothing. The JSON writer and the decoders name the same keys separately, so a change to one
 * needs the same change in the other.
 */
#include "threadseek/shared/cache_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <system_error>

#include <fmt/core.h>

#include "file_io.h"
#include "sorbix/common/log.h"
#include "sorbix/json/json.h"
#include "threadseek/shared/config.h"
#include "threadseek/shared/paths.h"
#include "threadseek/shared/text.h"
#include "threadseek/shared/utils.h"

namespace threadseek {
namespace fs = std::filesystem;
namespace json = sorbix::json;

namespace {

constexpr std::string_view kTarget = "threadseek::shared::cache";

// RFC 3339 in UTC with the fraction in groups of 3, 6 or 9 digits (the
// fewest that hold the nanoseconds exactly), none when it is zero.
std::string format_time(sorbix::DateTime time) {
  const sorbix::CivilDateTime c = time.to_civil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  // The test runs from the coarsest unit to the finest, and zero padding keeps the digits in
  // place: 5,000,000 ns gives ".005", 1,500,000 ns gives ".001500" and 1,500 ns gives
  // ".000001500".
  if (c.nanosecond != 0) {
    if (c.nanosecond % 1'000'000 == 0) {
      out += fmt::format(".{:03}", c.nanosecond / 1'000'000);
    } else if (c.nanosecond % 1'000 == 0) {
      out += fmt::format(".{:06}", c.nanosecond / 1'000);
    } else {
      out += fmt::format(".{:09}", c.nanosecond);
    }
  }
  out += 'Z';
  return out;
}

// A value that is not a string and a string that is not a time give different errors. The output
// is written only after parsing succeeds.
json::Status decode_time(const json::Value& value, sorbix::DateTime& out) {
  auto text = value.as_string();
  if (!text) return std::unexpected(json::invalid_type(value, "a string"));
  auto parsed = sorbix::DateTime::parse_rfc3339(*text);
  if (!parsed) return std::unexpected(json::Error::data(fmt::format("input contains invalid characters")));
  out = *parsed;
  return {};
}

// Replaces the previous contents. The first bad count stops the decoding and leaves the entries
// read so far in the map, so a caller must discard it on failure, as cache_metadata_from_json does
// by returning the error alone.
json::Status decode_counts(const json::Value& value, std::map<std::string, std::uint64_t>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  out.clear();
  for (const json::Member& member : *object) {
    std::uint64_t count = 0;
    if (auto r = json::decode(member.value, count); !r) return r;
    out[member.key] = count;
  }
  return {};
}

// Sizes, times and entry counts must be present, while the conversation counts and their flag may
// be missing, so a record without them still loads.
json::Status decode_file(const json::Value& value, FileMetadata& out) {
  return json::Record("FileMetadata")
      .required("size", out.size)
      .required("modified", [&](const json::Value& v) { return decode_time(v, out.modified); })
      .required("indexed_at", [&](const json::Value& v) { return decode_time(v, out.indexed_at); })
      .required("entry_count", out.entry_count)
      .defaulted("conversation_counts", [&](const json::Value& v) { return decode_counts(v, out.conversation_counts); })
      .defaulted("counts_backfilled", out.counts_backfilled)
      .read(value);
}

json::Status decode_files(const json::Value& value, std::map<fs::path, FileMetadata>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  for (const json::Member& member : *object) {
    FileMetadata file;
    // The entry is decoded into a fresh object, so nothing carries over from the file before it.
    // One bad entry fails the whole map.
    if (auto r = decode_file(member.value, file); !r) return r;
    out[fs::path(member.key)] = std::move(file);
  }
  return {};
}

// The map is ordered by key, so equal counts are written in the same order.
void write_counts(json::Writer& w, const std::map<std::string, std::uint64_t>& counts) {
  w.begin_object();
  for (const auto& [key, count] : counts) w.key(key).value(count);
  w.end_object();
}

// The device and inode of a file, when it can be examined.
std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  // stat follows symbolic links, so a link yields the identity of the file it points to. Any
  // failure gives no identity.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

}  // namespace

Result<std::string> cache_metadata_to_json(const CacheMetadata& metadata) {
  std::string out;
  json::Writer w(out, {.pretty = true});
  w.begin_object();
  w.key("indexed_files").begin_object();
  for (const auto& [path, file] : metadata.indexed_files) {
    const std::string& key = path.native();
    // JSON text must be valid UTF-8 but a path may hold any bytes. One such path fails the whole
    // conversion, and the partly built text is dropped.
    if (!is_valid_utf8(key)) return fail("path contains invalid UTF-8 characters");
    w.key(key).begin_object();
    w.key("size").value(file.size);
    w.key("modified").value(format_time(file.modified));
    w.key("indexed_at").value(format_time(file.indexed_at));
    w.key("entry_count").value(file.entry_count);
    w.key("conversation_counts");
    write_counts(w, file.conversation_counts);
    w.key("counts_backfilled").value(file.counts_backfilled);
    w.end_object();
  }
  w.end_object();
  w.key("last_full_scan");
  // A missing scan time is written as null, not left out; the reader takes both to mean that there
  // was none.
  if (metadata.last_full_scan) {
    w.value(format_time(*metadata.last_full_scan));
  } else {
    w.null();
  }
  w.key("total_entries").value(metadata.total_entries);
  w.key("session_counts");
  write_counts(w, metadata.session_counts);
  w.end_object();
  return out;
}

Result<CacheMetadata> cache_metadata_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error().to_string());
  CacheMetadata metadata;
  auto ok = json::Record("CacheMetadata")
                .required("indexed_files", [&](const json::Value& v) { return decode_files(v, metadata.indexed_files); })
                .optional("last_full_scan",
                          [&](const json::Value& v) -> json::Status {
                            // Returning early leaves last_full_scan empty; decode_time would
                            // reject null as not being a string.
                            if (v.is_null()) return {};
                            sorbix::DateTime time;
                            if (auto r = decode_time(v, time); !r) return r;
                            metadata.last_full_scan = time;
                            return {};
                          })
                .required("total_entries", metadata.total_entries)
                .defaulted("session_counts", [&](const json::Value& v) { return decode_counts(v, metadata.session_counts); })
                .read(*value);
  if (!ok) return fail(ok.error().to_string());
  return metadata;
}

// The file path is built from the member, not from the parameter, which has been moved from by
// then. This relies on cache_dir_ being declared before metadata_path_, because members are
// initialised in declaration order.
CacheManager::CacheManager(fs::path cache_dir, CacheMetadata metadata)
    : cache_dir_(std::move(cache_dir)), metadata_path_(cache_dir_ / kFileName), metadata_(std::move(metadata)) {}

// A folder without the file yields an empty record, so first use needs no setup. A file that
// exists but can't be read, is not UTF-8 or does not parse is an error that names the path.
Result<CacheManager> CacheManager::load(fs::path cache_dir) {
  // Built before cache_dir is moved into the result.
  const fs::path path = cache_dir / kFileName;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return CacheManager(std::move(cache_dir), CacheMetadata{});
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", path_display(path))));
  if (!is_valid_utf8(*text)) {
    return std::unexpected(
        Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path_display(path))));
  }
  auto metadata = cache_metadata_from_json(*text);
  if (!metadata) {
    return std::unexpected(std::move(metadata.error()).context(fmt::format("parsing {}", path_display(path))));
  }
  return CacheManager(std::move(cache_dir), std::move(*metadata));
}

Result<void> CacheManager::save() const {
  std::error_code ec;
  fs::create_directories(cache_dir_, ec);
  if (ec) return std::unexpected(os_error(ec));
  // Encoding comes before the replacement, so a record that can't be encoded leaves the stored
  // file as it was.
  auto text = cache_metadata_to_json(metadata_);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_file_atomically(metadata_path_, *text);
}

// An empty keep function spares nothing beyond the lock file.
Result<void> empty_cache_folder(const fs::path& cache_dir) { return empty_cache_folder(cache_dir, {}); }

Result<void> empty_cache_folder(const fs::path& cache_dir, const std::function<bool(const fs::path&)>& keep) {
  std::error_code ec;
  // A folder that does not exist is already empty, so this counts as success.
  if (!fs::is_directory(cache_dir, ec)) return {};
  std::optional<fs::path> lock_path;
  if (auto configured = lock_file_path(Config::get())) lock_path = *configured;
  // The same lock file may be reached under another spelling of its path, which a comparison of
  // names would miss. Device and inode identify it however it is written.
  const auto lock_identity = lock_path ? file_identity(*lock_path) : std::nullopt;
  // The entries are gathered before any is removed, because it is unspecified whether a directory
  // iterator notices changes made while it runs. It also allows them to be reordered.
  std::vector<fs::path> entries;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("reading index directory {}", path_display(cache_dir))));
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // A failed increment ends the loop as well, so this check tells an error from a complete
  // listing. Nothing has been removed at this point.
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("listing index directory {}", path_display(cache_dir))));
  // meta.json first: a reader opening the index meanwhile finds no index
  // rather than one whose files are going.
  std::stable_partition(entries.begin(), entries.end(), [](const fs::path& p) { return p.filename() == "meta.json"; });
  for (const fs::path& entry : entries) {
    if (lock_path && entry == *lock_path) continue;
    // The callback sees just the name within the folder, not the full path.
    if (keep && keep(entry.filename())) continue;
    if (lock_identity) {
      struct stat info {};
      // lstat looks at the entry itself: a symbolic link that points to the lock file does not
      // match and is removed as a link, while a hard link to it matches and is kept.
      if (::lstat(entry.c_str(), &info) == 0 && info.st_dev == lock_identity->first &&
          info.st_ino == lock_identity->second) {
        continue;
      }
    }
    fs::remove_all(entry, ec);
    // The first failure stops the work, and entries removed before it stay removed.
    if (ec) return std::unexpected(os_error(ec).context(fmt::format("removing {}", path_display(entry))));
  }
  return {};
}

// The folder is emptied first, so a failure there leaves the record in memory unchanged. The
// stored record goes with the other files, and save then writes an empty one in its place.
Result<void> CacheManager::clear() {
  if (auto emptied = empty_cache_folder(cache_dir_); !emptied) return emptied;
  std::error_code ec;
  fs::create_directories(cache_dir_, ec);
  if (ec) return std::unexpected(os_error(ec));
  // Must precede save, which writes whatever metadata_ holds.
  metadata_ = CacheMetadata{};
  if (auto saved = save(); !saved) return saved;
  LOG_INFO(kTarget, "Cache cleared successfully");
  return {};
}

CacheStats CacheManager::stats() const {
  CacheStats stats;
  stats.total_files = metadata_.indexed_files.size();
  stats.total_entries = metadata_.total_entries;
  stats.last_updated = metadata_.last_full_scan;

  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    // Subfolders are not entered, and an entry that vanishes during the listing is passed over.
    if (::stat(it->path().c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
  }
  // A listing that breaks off reports zero rather than a partial sum. Sizes are in units of 1024 *
  // 1024 bytes, so 2,621,440 bytes come out as 2.5.
  if (ec) bytes = 0;
  stats.cache_size_mb = static_cast<double>(bytes) / 1'048'576.0;

  for (const auto& [path, file] : metadata_.indexed_files) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) continue;
    // A project is known by the name of the folder directly above the file, so /a/p/x and /b/p/y
    // both count towards "p". A file directly under the root has no such name and is skipped.
    const std::string name = parent.filename().native();
    if (name.empty() || !is_valid_utf8(name)) continue;
    auto found = std::find_if(stats.projects.begin(), stats.projects.end(),
                              [&](const ProjectCacheStats& p) { return p.name == name; });
    if (found == stats.projects.end()) {
      stats.projects.push_back(ProjectCacheStats{name, 1, file.entry_count, file.indexed_at});
    } else {
      found->files += 1;
      found->entries += file.entry_count;
      found->last_updated = std::max(found->last_updated, file.indexed_at);
    }
  }
  // Latest first; the stable sort keeps projects with equal times in the path order in which they
  // were found.
  std::stable_sort(stats.projects.begin(), stats.projects.end(),
                   [](const ProjectCacheStats& a, const ProjectCacheStats& b) { return a.last_updated > b.last_updated; });
  return stats;
}

// Returns the stale files and the new ones. Stale means recorded and discovered, but changed or
// unreadable; recorded files that were not discovered count in neither number. With a, a, b and c
// discovered and a, b and d recorded, the set holds three paths, two of them known, so one is new.
std::pair<std::uint64_t, std::uint64_t> CacheManager::count_stale_files(std::span<const fs::path> discovered) const {
  // The search tool counts on every call: paths are hashed (by their
  // components, as they compare) instead of ordered, and each cached file
  // costs one stat.
  struct PathHash {
    std::size_t operator()(const fs::path& path) const noexcept { return fs::hash_value(path); }
  };
  const std::unordered_set<fs::path, PathHash> found(discovered.begin(), discovered.end());
  std::uint64_t stale = 0, known = 0;
  for (const auto& [path, file] : metadata_.indexed_files) {
    if (!found.contains(path)) continue;
    ++known;
    struct stat info {};
    Result<sorbix::DateTime> modified = fail("");
    if (::stat(path.c_str(), &info) != 0) {
      modified = std::unexpected(os_error(errno).context(fmt::format("reading metadata of {}", path_display(path))));
    } else {
      // Just the whole seconds are used, so the recorded time must come from the same conversion
      // for an unchanged file to compare equal.
      modified = modified_time_from_seconds(info.st_mtim.tv_sec);
    }
    if (!modified) {
      LOG_ERROR(kTarget, "Counting {} as stale: {}", path_display(path), modified.error().chain_text());
      // A file that can't be examined counts as stale and is logged, so one bad path does not fail
      // the whole count.
      ++stale;
      continue;
    }
    if (static_cast<std::uint64_t>(info.st_size) != file.size || *modified != file.modified) ++stale;
  }
  return {stale, found.size() - known};
}

}  // namespace threadseek
