// The order in which commits write, sync and rename files, checked against a
// model of what a power loss may leave behind.
//
// The folder's writes are recorded (creations, data syncs, renames, folder
// syncs, removals) while a writer indexes, deletes and commits. Then every
// point of the record is taken as the moment of a crash, with every state
// the file system may have kept at that point:
// - a file's data survives only when a data sync of it came before the crash;
// - changes of names (creation, rename, removal) survive in the order they
//   were made (the journal commits them in order), and all of those before
//   the last folder sync survive; any longer prefix may survive too.
// In each such state the index must open as one of its commits: meta.json
// whole, every file it names present and whole, ".managed.json" whole, and
// every index file present that meta.json does not name recorded in
// ".managed.json" (or no collection would ever remove it). A commit that has
// returned must be what every later state holds.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/deferred_syncs.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/json/json.h"
#include "writer_fixture.h"

namespace sorbix::indexer {
namespace {

using directory::detail::FileEvent;

struct Event {
  FileEvent kind;
  std::string name;    // file name within the folder
  std::string target;  // for a rename
  // A rename onto meta.json or ".managed.json": the content it put there.
  std::optional<std::string> content;
  // Set instead of a file event: a commit returned with this opstamp.
  std::optional<Opstamp> returned;
};

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Recorder {
  std::mutex mutex;
  std::filesystem::path folder;
  std::vector<Event> events;

  static Recorder& get() {
    static Recorder recorder;
    return recorder;
  }

  static void hook(FileEvent kind, const std::filesystem::path& path, const std::filesystem::path& target) {
    Recorder& r = get();
    std::lock_guard lock(r.mutex);
    const std::filesystem::path& named = kind == FileEvent::Rename ? target : path;
    if (named.parent_path() != r.folder && path != r.folder) return;  // another test's folder
    Event e{kind, path.filename().string(), target.filename().string(), std::nullopt, std::nullopt};
    if (kind == FileEvent::Rename && (e.target == "meta.json" || e.target == ".managed.json")) {
      e.content = read_whole(target);
    }
    if (kind == FileEvent::FolderSync) e.name.clear();
    r.events.push_back(std::move(e));
  }
};

class RecordedWrites {
 public:
  explicit RecordedWrites(const std::filesystem::path& folder) {
    Recorder& r = Recorder::get();
    {
      std::lock_guard lock(r.mutex);
      r.folder = folder;
      r.events.clear();
    }
    previous_ = directory::detail::set_file_event_hook(&Recorder::hook);
  }
  ~RecordedWrites() { directory::detail::set_file_event_hook(previous_); }
  void commit_returned(Opstamp opstamp) {
    Recorder& r = Recorder::get();
    std::lock_guard lock(r.mutex);
    r.events.push_back(Event{FileEvent::FolderSync, "", "", std::nullopt, opstamp});
  }
  std::vector<Event> events() {
    Recorder& r = Recorder::get();
    std::lock_guard lock(r.mutex);
    return r.events;
  }

 private:
  directory::detail::FileEventHook previous_;
};

// One file as the device holds it.
struct Inode {
  bool whole = false;  // its data synced (or there before the record began)
  std::optional<std::string> content;
};

// A folder state: names to inodes.
using Names = std::map<std::string, int>;

struct NameChange {
  FileEvent kind;
  std::string name;
  std::string target;
  int inode = -1;
};

std::vector<std::filesystem::path> files_named_by(const std::string& meta_text) {
  auto parsed = index::parse_index_meta(meta_text);
  EXPECT_TRUE(parsed.has_value()) << "meta.json does not parse";
  if (!parsed) return {};
  auto inventory = index::SegmentInventory::create();
  const IndexMeta meta = std::move(*parsed).track(*inventory);
  std::vector<std::filesystem::path> files;
  for (const SegmentMeta& segment : meta.segments) {
    for (auto& f : segment.list_files()) {
      // A segment without deletes lists the name its deletes would have.
      if (f.extension() == ".del" && !segment.deletes()) continue;
      files.push_back(std::move(f));
    }
  }
  return files;
}

Opstamp opstamp_of(const std::string& meta_text) {
  auto parsed = index::parse_index_meta(meta_text);
  return parsed ? parsed->opstamp : ~Opstamp{0};
}

std::set<std::string> recorded_names(const std::string& managed_text) {
  std::set<std::string> names;
  json::Document doc;
  auto root = doc.parse(managed_text);
  EXPECT_TRUE(root.has_value() && root->is_array()) << "the record does not parse: " << managed_text;
  if (!root || !root->is_array()) return names;
  for (json::Node item : root->items()) {
    if (auto s = item.as_string()) names.emplace(*s);
  }
  return names;
}

// Every state a crash may leave, for every point of `events`, starting from
// the durable files `start` (name and content); the failures found,
// described (the first few).
std::vector<std::string> check_every_crash(const std::map<std::string, std::string>& start,
                                           const std::vector<Event>& events) {
  std::vector<std::string> failures;
  auto fail = [&](std::string text) {
    if (failures.size() < 5) failures.push_back(std::move(text));
  };
  std::vector<Inode> inodes;
  Names initial;
  for (const auto& [name, content] : start) {
    inodes.push_back(Inode{true, content});
    initial[name] = static_cast<int>(inodes.size()) - 1;
  }
  Names live = initial;  // the names as the process saw them
  std::vector<NameChange> changes;
  std::size_t durable_changes = 0;  // changes made durable by a folder sync
  std::optional<Opstamp> must_hold;

  auto check_states = [&](std::size_t point) {
    for (std::size_t kept = durable_changes; kept <= changes.size(); ++kept) {
      Names names = initial;
      for (std::size_t i = 0; i < kept; ++i) {
        const NameChange& c = changes[i];
        if (c.kind == FileEvent::Create) names[c.name] = c.inode;
        if (c.kind == FileEvent::Rename) {
          names.erase(c.name);
          names[c.target] = c.inode;
        }
        if (c.kind == FileEvent::Unlink) names.erase(c.name);
      }
      const std::string where = "crash after event " + std::to_string(point) + " with " + std::to_string(kept) +
                                " of " + std::to_string(changes.size()) + " name changes kept";
      const auto meta = names.find("meta.json");
      if (meta == names.end() || !inodes[meta->second].whole || !inodes[meta->second].content) {
        fail(where + ": no whole meta.json");
        continue;
      }
      const std::string& meta_text = *inodes[meta->second].content;
      if (must_hold && opstamp_of(meta_text) < *must_hold) {
        fail(where + ": meta.json lost the returned commit of opstamp " + std::to_string(*must_hold));
      }
      std::set<std::string> living;
      for (const auto& file : files_named_by(meta_text)) {
        living.insert(file.string());
        const auto found = names.find(file.string());
        if (found == names.end()) {
          fail(where + ": " + file.string() + " named by meta.json is missing");
        } else if (!inodes[found->second].whole) {
          fail(where + ": " + file.string() + " named by meta.json is not whole");
        }
      }
      std::set<std::string> recorded;
      const auto managed = names.find(".managed.json");
      if (managed != names.end()) {
        const Inode& record = inodes[managed->second];
        if (!record.whole || !record.content) {
          fail(where + ": .managed.json is not whole");
          continue;
        }
        recorded = recorded_names(*record.content);
      }
      for (const auto& [name, inode] : names) {
        if (name.starts_with(".") || name == "meta.json" || living.contains(name)) continue;
        if (!recorded.contains(name)) fail(where + ": " + name + " is left unrecorded");
      }
    }
  };

  for (std::size_t point = 0; point < events.size(); ++point) {
    const Event& e = events[point];
    if (e.returned) {
      must_hold = *e.returned;
      continue;
    }
    switch (e.kind) {
      case FileEvent::Create:
        inodes.push_back(Inode{});
        live[e.name] = static_cast<int>(inodes.size()) - 1;
        changes.push_back({e.kind, e.name, "", live[e.name]});
        break;
      case FileEvent::DataSync:
        if (live.contains(e.name)) inodes[live[e.name]].whole = true;
        break;
      case FileEvent::Rename: {
        EXPECT_TRUE(live.contains(e.name)) << "renamed before it was made: " << e.name;
        const int id = live[e.name];
        if (e.content) inodes[id].content = e.content;
        live.erase(e.name);
        live[e.target] = id;
        changes.push_back({e.kind, e.name, e.target, id});
        break;
      }
      case FileEvent::Unlink:
        changes.push_back({e.kind, e.name, "", live.contains(e.name) ? live[e.name] : -1});
        live.erase(e.name);
        break;
      case FileEvent::FolderSync: durable_changes = changes.size(); break;
    }
    check_states(point);
  }
  return failures;
}

TEST(CommitDurability, EveryCrashLeavesOneWholeCommit) {
  testing::WriterIndex t;
  // The new index's meta.json and record are durable: it was created
  // before the record began.
  const std::map<std::string, std::string> start{{"meta.json", read_whole(t.dir.path() / "meta.json")},
                                                 {".managed.json", read_whole(t.dir.path() / ".managed.json")}};
  std::vector<Event> events;
  {
    RecordedWrites recorded(std::filesystem::canonical(t.dir.path()));
    {
      IndexWriter writer = t.writer();
      std::uint64_t next = 0;
      // A first segment; a second one with deletes of the first; then a
      // commit that deletes every document of the second, and an empty one.
      for (int round = 0; round < 4; ++round) {
        if (round == 1) writer.delete_term(testing::group_term(t.fields, 0));
        if (round == 2) writer.delete_term(testing::group_term(t.fields, 7));
        const int docs = round < 2 ? 20 : (round == 2 ? 5 : 0);
        for (int i = 0; i < docs; ++i, ++next) {
          ASSERT_TRUE(writer.add_document(testing::writer_doc(t.fields, next, round == 1 ? 7 : next % 3)));
        }
        auto committed = writer.commit();
        ASSERT_TRUE(committed) << committed.error().display();
        recorded.commit_returned(*committed);
      }
    }
    events = recorded.events();
  }
  // The record must hold the work: creations, renames and syncs.
  ASSERT_GT(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == FileEvent::Create; }), 8);
  ASSERT_GE(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.target == "meta.json"; }), 4);

  const std::vector<std::string> failures = check_every_crash(start, events);
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(testing::live_ids(t.dir.path()).size(), 5U + 20U - 7U);
}

}  // namespace
}  // namespace sorbix::indexer
