#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"

#include "discovery_internal.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/record_file.h"

namespace threadseek {
using namespace discovery_internal;

namespace {

constexpr std::string_view kListedHeader = "threadseek listed folders 1\n";

void put_bytes(std::string& out, std::string_view bytes) {
  fmt::format_to(std::back_inserter(out), "{}:", bytes.size());
  out.append(bytes);
}

// A name a folder can hold: not empty, not "." or "..", no "/" or NUL.
bool entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A path below the projects folder: names that entry_name() accepts, joined
// by single "/".
bool relative_path(std::string_view path) {
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    if (!entry_name(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

}  // namespace

ListedFolders::ListedFolders() : state_(std::make_unique<State>()) {}
ListedFolders::~ListedFolders() = default;
ListedFolders::ListedFolders(ListedFolders&&) noexcept = default;
ListedFolders& ListedFolders::operator=(ListedFolders&&) noexcept = default;

std::size_t ListedFolders::size() const noexcept { return state_->folders.size(); }
bool ListedFolders::changed() const noexcept { return state_->changed; }
void ListedFolders::trust_times_before(std::int64_t second) noexcept { state_->trust_before = second; }

std::string ListedFolders::encode() const {
  std::string out(kListedHeader);
  fmt::format_to(std::back_inserter(out), "root {} {} ", state_->root_dev, state_->root_ino);
  put_bytes(out, state_->root);
  out.push_back('\n');
  for (const auto& folder : state_->folders) {
    fmt::format_to(std::back_inserter(out), "folder {} {} {}.{} {}.{} {} ", folder->dev, folder->ino,
                   static_cast<std::int64_t>(folder->modified.tv_sec), folder->modified.tv_nsec,
                   static_cast<std::int64_t>(folder->changed.tv_sec), folder->changed.tv_nsec,
                   folder->entries.size());
    put_bytes(out, folder->rel);
    out.push_back('\n');
    for (const RememberedEntry& entry : folder->entries) {
      out.append(entry.type == DT_DIR ? "d " : "f ");
      put_bytes(out, entry.name);
      out.push_back('\n');
    }
  }
  seal_record(out, state_->folders.size());
  return out;
}

namespace {

// What a record read back holds: its bytes and the folders and entries that
// point into them.
struct DecodedRecord {
  std::optional<MappedFile> mapped;
  std::string copied;
  std::vector<RememberedEntry> entries;
  std::vector<RememberedFolder> folders;
};

// The record in `text`, held by `block`; false for any text that is not
// exactly what encode() writes.
bool decode_record(std::string_view text, const std::shared_ptr<DecodedRecord>& block, ListedFolders::State& state) {
  RecordReader in(text);
  if (!in.word(kListedHeader) || !in.word("root ") || !in.number(state.root_dev, ' ') ||
      !in.number(state.root_ino, ' ') || !in.bytes(state.root) || state.root.empty()) {
    return false;
  }
  // The entries are placed first, the folders pointed at them after: the
  // vectors may move while they grow. Each folder and entry takes a line of
  // its own, and the last line counts the folders: room for that many, so
  // that nothing is copied while growing and nothing much larger than the
  // record is mapped in (and unmapped again when it goes). A damaged count
  // only costs a vector that grows.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::size_t folders = 0;
  if (const std::size_t last = text.rfind("\nend "); last != std::string_view::npos) {
    const char* digits = text.data() + last + 5;
    (void)std::from_chars(digits, text.data() + text.size(), folders);
  }
  folders = std::min(folders, lines);
  block->entries.reserve(lines - folders);
  block->folders.reserve(folders);
  std::vector<std::size_t> firsts;
  firsts.reserve(folders + 1);
  std::string_view rel;
  while (in.word("folder ")) {
    RememberedFolder folder;
    std::size_t count = 0;
    if (!in.number(folder.dev, ' ') || !in.number(folder.ino, ' ') || !in.time(folder.modified, ' ') ||
        !in.time(folder.changed, ' ') || !in.number(count, ' ') || !in.view(rel) || !relative_path(rel) ||
        count > text.size()) {
      return false;
    }
    // In walk order, each once: found by a binary search.
    if (!block->folders.empty() && !PathTextLess{}(block->folders.back().rel, rel)) return false;
    folder.rel = rel;
    firsts.push_back(block->entries.size());
    std::string_view last;
    for (std::size_t i = 0; i < count; ++i) {
      RememberedEntry entry{{}, DT_REG};
      if (in.word("d ")) {
        entry.type = DT_DIR;
      } else if (!in.word("f ")) {
        return false;
      }
      if (!in.view(entry.name) || !entry_name(entry.name)) return false;
      if (entry.type == DT_REG && !entry.name.ends_with(kExtension)) return false;
      // The walk takes the entries in this order: name order, as listed.
      if (i > 0 && !(last < entry.name)) return false;
      last = entry.name;
      block->entries.push_back(entry);
    }
    block->folders.push_back(folder);
  }
  if (!record_sealed(text, in.at(), block->folders.size())) return false;
  firsts.push_back(block->entries.size());
  state.folders.reserve(block->folders.size());
  for (std::size_t i = 0; i < block->folders.size(); ++i) {
    RememberedFolder& folder = block->folders[i];
    folder.entries = std::span<const RememberedEntry>(block->entries).subspan(firsts[i], firsts[i + 1] - firsts[i]);
    state.folders.emplace_back(block, &folder);
  }
  return true;
}

}  // namespace

std::optional<ListedFolders> ListedFolders::decode(std::string_view text) {
  auto block = std::make_shared<DecodedRecord>();
  block->copied.assign(text);
  ListedFolders out;
  if (!decode_record(block->copied, block, *out.state_)) return std::nullopt;
  return out;
}

ListedFolders ListedFolders::load(const std::filesystem::path& file) {
  // Mapped, not copied: the file is replaced in one step, never written in
  // place, and its names are used where they lie.
  auto block = std::make_shared<DecodedRecord>();
  if (auto mapped = MappedFile::open(file)) {
    block->mapped = std::move(*mapped);
  } else if (auto read = read_whole_file(file)) {
    block->copied = std::move(*read);
  } else {
    return ListedFolders();
  }
  const std::string_view text = block->mapped ? block->mapped->text() : std::string_view(block->copied);
  ListedFolders out;
  if (!decode_record(text, block, *out.state_)) {
    LOG_DEBUG(kLogTarget, "Ignoring the damaged {}", path_display(file));
    return ListedFolders();
  }
  return out;
}

Result<void> ListedFolders::save_if_changed(const std::filesystem::path& file) {
  if (!state_->changed) return {};
  SORBIX_TRY(replace_record_file(file, encode()));
  state_->changed = false;
  return {};
}
}  // namespace threadseek
