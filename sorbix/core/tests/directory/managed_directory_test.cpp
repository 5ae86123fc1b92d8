/*
 * Tests the directory layer that records the names written through it in .managed.json, adds a
 * footer to finished files and later deletes recorded files that are no longer living. Most cases
 * write through a managed handle, then look at the folder directly or through a second handle to
 * see what really reached the disk. The collection cases pass a callback that returns the living
 * files and compare the deleted and failed lists with the folder and the record. Several cases
 * plant files or records by hand to show that damaged, foreign or escaping names are refused or
 * left alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "directory/mmap_directory.h"
#include "sorbix/common/log.h"
#include "sorbix/directory/managed_directory.h"
#include "temp_dir.h"

namespace sorbix::directory {
namespace {

using testing::as_bytes;
using testing::TempDir;

// Wrapping loads whatever .managed.json the folder holds, so a second call on the same folder
// shows what was persisted rather than what an earlier handle remembers. It aborts on failure
// because the ASSERT macros of gtest work only in functions that return void.
ManagedDirectory managed(const TempDir& t) {
  auto mmap = MmapDirectory::open(t.path());
  if (!mmap) std::abort();
  auto d = ManagedDirectory::wrap(mmap->box_clone());
  if (!d) {
    ADD_FAILURE() << d.error().display();
    std::abort();
  }
  return std::move(*d);
}

// Writes one complete file. The writer is consumed by terminate, which has to run for the file to
// get the footer that open_read checks. A failed ASSERT leaves only this helper, and the calling
// test goes on.
void write_file(const Directory& d, const std::string& name, std::string_view body) {
  auto w = d.open_write(name);
  ASSERT_TRUE(w) << w.error().debug();
  ASSERT_TRUE(w->write_all(as_bytes(body)));
  ASSERT_TRUE(std::move(*w).terminate());
}

// Returns 0 when stat fails. Comparing the number before and after an operation tells a file left
// in place from one replaced by a rename.
ino_t inode(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ManagedDirectory, RecordsEveryFileBeforeItExists) {
  TempDir t;
  auto d = managed(t);
  // Wrapping an empty folder must not create the record; it appears with the first recorded write.
  EXPECT_FALSE(std::filesystem::exists(t.path() / ".managed.json"));
  write_file(d, "a.idx", "first");
  EXPECT_EQ(t.read(".managed.json"), "[\"a.idx\"]\n");
  write_file(d, "b.pos", "second");
  const std::string two = t.read(".managed.json");
  // The order of names inside the file is left open, so both are accepted, whereas managed_paths
  // is compared below with one sorted list.
  EXPECT_TRUE(two == "[\"a.idx\",\"b.pos\"]\n" || two == "[\"b.pos\",\"a.idx\"]\n") << two;

  write_file(d, ".hidden", "x");
  ASSERT_TRUE(d.atomic_write(".other", as_bytes("y")));
  EXPECT_EQ(t.read(".managed.json"), two) << "dot files are never recorded";

  // A second handle and a reopened directory see the same record.
  auto clone = d.box_clone();
  write_file(*clone, "c.term", "third");
  EXPECT_EQ(d.managed_paths(), (std::vector<std::string>{"a.idx", "b.pos", "c.term"}));
  EXPECT_EQ(managed(t).managed_paths(), (std::vector<std::string>{"a.idx", "b.pos", "c.term"}));
}

TEST(ManagedDirectory, ReadsReturnTheBodyWithoutFooter) {
  TempDir t;
  auto d = managed(t);
  write_file(d, "seg.store", "stored bytes");
  auto slice = d.open_read("seg.store");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->read_bytes()->as_string_view(), "stored bytes");
  auto handle = d.get_file_handle("seg.store");
  ASSERT_TRUE(handle);
  // The length leaves out the footer: "stored bytes" has 6 + 1 + 5 = 12 characters.
  EXPECT_EQ((*handle)->len(), 12u);

  auto missing = d.open_read("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OpenReadError::Kind::FileDoesNotExist);
}

TEST(ManagedDirectory, UnterminatedFileFailsTheFooterCheck) {
  TempDir t;
  auto d = managed(t);
  {
    // The writer goes out of scope without terminate, so the body reaches the disk but no footer
    // follows it.
    auto w = d.open_write("partial");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all(as_bytes("never finished")));
  }
  EXPECT_EQ(t.read("partial"), "never finished");
  auto r = d.open_read("partial");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenReadError::Kind::IoError);
  EXPECT_EQ(r.error().path(), "partial");
}

TEST(ManagedDirectory, RefusesUnreadableIndexFormats) {
  TempDir t;
  auto d = managed(t);
  // Formats 4 to 6 are readable; 3 and 7 probe just below and just above that range.
  for (std::uint32_t format : {3u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(format);
    const std::string json = fmt::format(
        R"({{"version":{{"major":0,"minor":1,"patch":2,"index_format_version":{}}},"crc":0}})", format);
    // The file is assembled by hand as the body, the footer JSON, the JSON's length in 4 bytes and
    // a 4-byte magic number. The crc of 0 does not matter here, since open_read does not compare
    // checksums.
    std::string file = "body" + json;
    const auto n = static_cast<std::uint32_t>(json.size());
    file.append(reinterpret_cast<const char*>(&n), 4);
    const std::uint32_t magic = 1337;
    file.append(reinterpret_cast<const char*>(&magic), 4);
    const std::string name = fmt::format("f{}", format);
    t.write(name, file);
    auto r = d.open_read(name);
    if (format >= 4 && format <= 6) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->read_bytes()->as_string_view(), "body");
    } else {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind(), OpenReadError::Kind::IncompatibleIndex);
      // The error carries the version found in the footer, so its last part must be the format
      // under test, 3 or 7.
      EXPECT_EQ(r.error().incompatibility()->found_version(), (Version{0, 1, 2, format}));
      EXPECT_EQ(r.error().incompatibility()->engine_version(), engine_version());
    }
  }
}

TEST(ManagedDirectory, RefusesNamesItCouldNotCollectSafely) {
  TempDir t;
  auto d = managed(t);
  // Even sub/x, which would stay below the folder, is refused along with names that climb out or
  // are absolute. Both ways of writing must refuse, and the name must not be left in the record.
  for (const char* name : {"../x", "/tmp/abs", "sub/x", ".."}) {
    SCOPED_TRACE(name);
    auto w = d.open_write(name);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), OpenWriteError::Kind::IoError);
    EXPECT_FALSE(d.atomic_write(name, as_bytes("x")));
  }
  EXPECT_TRUE(d.managed_paths().empty());
}

TEST(ManagedDirectory, DamagedRecordIsDataCorruption) {
  // In turn: an object instead of an array, an array with a number in it, an array never closed,
  // text that is no JSON, and a valid array with text after it. Each must make wrap fail rather
  // than start with an empty or partial record.
  for (std::string_view content : {"{\"a\":1}", "[\"a\",2]", "[\"a\"", "not json", "[\"a\"] x"}) {
    SCOPED_TRACE(content);
    TempDir t;
    t.write(".managed.json", std::string(content));
    auto mmap = MmapDirectory::open(t.path());
    ASSERT_TRUE(mmap);
    auto d = ManagedDirectory::wrap(mmap->box_clone());
    ASSERT_FALSE(d);
    ASSERT_EQ(d.error().kind(), SorbixError::Kind::DataCorruption);
    EXPECT_EQ(d.error().data_corruption()->filepath(), std::filesystem::path(".managed.json"));
    EXPECT_TRUE(d.error().data_corruption()->detail().starts_with("Managed file cannot be deserialized: Error("))
        << d.error().data_corruption()->detail();
  }
  TempDir t;
  // The lone byte 0xFF is not valid UTF-8, so it reads back as U+FFFD, whose bytes are EF BF BD.
  // Such a name does not make the whole record unreadable.
  t.write(".managed.json", "[\"caf\xff\", \"a\", \"a\"]\n");
  auto d = managed(t);
  EXPECT_EQ(d.managed_paths(), (std::vector<std::string>{"a", "caf\xEF\xBF\xBD"})) << "lossy decoding, repeats once";
}

TEST(GarbageCollection, KeepsLivingFilesAndMetaJson) {
  TempDir t;
  auto d = managed(t);
  for (const char* name : {"live.idx", "dead.idx", "dead.pos", "meta.json"}) {
    // meta.json takes the atomic_write path and is recorded like the others. It must survive the
    // collection although the callback never names it.
    if (std::string_view(name) == "meta.json") {
      ASSERT_TRUE(d.atomic_write(name, as_bytes("{}")));
    } else {
      write_file(d, name, "x");
    }
  }
  // These two are written past the managed handle and so never enter the record; the collection
  // must leave them although nothing declares them living.
  t.write("cache-metadata.json", "{}");
  t.write("index.lock", "");
  // The writer lock stays held during the collection, which must still succeed. That explains
  // .sorbix-writer.lock in the listing below, while .sorbix-meta.lock comes from the collection
  // itself.
  auto lock = d.acquire_lock(index_writer_lock());
  ASSERT_TRUE(lock);

  auto result = d.garbage_collect_files([] { return std::vector<std::filesystem::path>{"live.idx"}; });
  ASSERT_TRUE(result) << result.error().display();
  std::vector<std::string> deleted;
  for (const auto& p : result->deleted_files) deleted.push_back(p.string());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"dead.idx", "dead.pos"}));
  EXPECT_TRUE(result->failed_to_delete_files.empty());
  EXPECT_EQ(t.names(), (std::vector<std::string>{".managed.json", ".sorbix-meta.lock", ".sorbix-writer.lock",
                                                 "cache-metadata.json", "index.lock", "live.idx", "meta.json"}));
  EXPECT_EQ(d.managed_paths(), (std::vector<std::string>{"live.idx", "meta.json"}));
  EXPECT_EQ(managed(t).managed_paths(), (std::vector<std::string>{"live.idx", "meta.json"}));

  // Everything living: nothing deleted, the record is not rewritten.
  const ino_t before = inode(t.path() / ".managed.json");
  auto again = d.garbage_collect_files([] { return std::vector<std::filesystem::path>{"live.idx"}; });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deleted_files.empty());
  EXPECT_TRUE(again->failed_to_delete_files.empty());
  // A rewrite would go through a temporary file and a rename and so bring a new inode.
  EXPECT_EQ(inode(t.path() / ".managed.json"), before);
}

TEST(GarbageCollection, GoneAndUndeletableFiles) {
  TempDir t;
  auto d = managed(t);
  write_file(d, "gone", "x");
  write_file(d, "stuck", "x");
  // Both names stay in the record while their files change behind the handle's back. A file
  // already gone has reached the wanted state and counts as deleted, whereas the folder that takes
  // the other name cannot be unlinked.
  std::filesystem::remove(t.path() / "gone");
  std::filesystem::remove(t.path() / "stuck");
  std::filesystem::create_directories(t.path() / "stuck" / "inside");  // unlink fails on a folder

  auto result = d.garbage_collect_files([] { return std::vector<std::filesystem::path>{}; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->deleted_files, std::vector<std::filesystem::path>{"gone"});
  EXPECT_EQ(result->failed_to_delete_files, std::vector<std::filesystem::path>{"stuck"});
  EXPECT_EQ(t.read(".managed.json"), "[\"stuck\"]\n") << "failures stay recorded for the next collection";
}

// A long list of deletions that succeed, fail or find the file gone: the
// same files gone or kept, both lists in the record's order, failures still
// recorded.
TEST(GarbageCollection, ManyFilesGiveTheOutcomeOfDeletingThemInOrder) {
  TempDir t;
  auto d = managed(t);
  std::vector<std::filesystem::path> living, deleted, failed, gone;
  // The record and the collection's lock file are in the folder at the end whatever happens to the
  // segments.
  std::vector<std::string> kept{".managed.json", ".sorbix-meta.lock"};
  for (int i = 0; i < 24; ++i) {
    // The two-digit number makes name order equal creation order (seg02 before seg10), so the
    // expected vectors filled in this loop are already sorted when compared below.
    const std::string name = fmt::format("seg{:02}.idx", i);
    write_file(d, name, "x");
    // Of the 24 files, 3, 13 and 23 live, 7 and 17 cannot be deleted, and the other 19 count as
    // deleted. Among those, 5 and 15 are gone beforehand, which leaves 17 "Deleted" lines to
    // expect.
    if (i % 10 == 3) {
      living.push_back(name);
      kept.push_back(name);
    } else if (i % 10 == 7) {  // unlink fails on a folder
      std::filesystem::remove(t.path() / name);
      std::filesystem::create_directories(t.path() / name / "inside");
      failed.push_back(name);
      kept.push_back(name);
    } else {
      if (i % 10 == 5) {  // gone already
        std::filesystem::remove(t.path() / name);
        gone.push_back(name);
      }
      deleted.push_back(name);
    }
  }
  std::vector<std::string> logged;
  // The level and the sink are global to the process, so both are saved and put back. Info is set
  // so that the deletion messages reach the sink whatever level was in force.
  const sorbix::log::Level level = sorbix::log::max_level();
  sorbix::log::set_max_level(sorbix::log::Level::Info);
  sorbix::log::Sink previous = sorbix::log::set_sink([&](const sorbix::log::Record& r) {
    if (r.message.starts_with("Deleted ") || r.message.starts_with("Failed to delete ")) logged.emplace_back(r.message);
  });
  auto result = d.garbage_collect_files([&] { return living; });
  // The sink captures the local vector by reference, so it is taken out before the ASSERT below
  // can leave the test and destroy that vector.
  sorbix::log::set_sink(std::move(previous));
  sorbix::log::set_max_level(level);
  ASSERT_TRUE(result) << result.error().display();
  // The lines follow the lists, and the lists the record's order (as
  // deletions one after the other would log them); a file gone already is
  // counted as deleted without a line.
  std::vector<std::string> deleted_lines, failed_lines, lines_expected, failed_expected;
  // Splitting the lines by kind checks the order within each kind; how the two kinds interleave is
  // left open.
  for (const std::string& line : logged) (line.starts_with("Deleted ") ? deleted_lines : failed_lines).push_back(line);
  for (const auto& p : result->deleted_files) {
    if (std::find(gone.begin(), gone.end(), p) == gone.end()) lines_expected.push_back(fmt::format("Deleted \"{}\"", p.string()));
  }
  for (const auto& p : result->failed_to_delete_files) failed_expected.push_back(fmt::format("Failed to delete \"{}\"", p.string()));
  EXPECT_EQ(deleted_lines, lines_expected);
  EXPECT_EQ(failed_lines, failed_expected);
  // The results come in the record's order, which need not follow the names, so copies are sorted
  // for the comparison and the originals stay untouched.
  std::vector<std::filesystem::path> got_deleted = result->deleted_files, got_failed = result->failed_to_delete_files;
  std::sort(got_deleted.begin(), got_deleted.end());
  std::sort(got_failed.begin(), got_failed.end());
  EXPECT_EQ(got_deleted, deleted);
  EXPECT_EQ(got_failed, failed);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(t.names(), kept);
  std::vector<std::string> recorded;
  for (const auto& p : living) recorded.push_back(p.string());
  for (const auto& p : failed) recorded.push_back(p.string());
  std::sort(recorded.begin(), recorded.end());
  // A fresh handle reads the record back from disk: the living and the failed names must remain,
  // the deleted ones must be gone.
  EXPECT_EQ(managed(t).managed_paths(), recorded);
}

// A damaged or planted record must never make the collection delete
// anything outside the index folder.
TEST(GarbageCollection, PlantedNamesOutsideTheFolderAreNeverDeleted) {
  TempDir outer;
  // The index is a subfolder of the temporary folder, so "../victim" names a real file that an
  // unguarded unlink would reach.
  std::filesystem::create_directory(outer.path() / "index");
  outer.write("victim", "precious");
  std::filesystem::create_directory(outer.path() / "index" / "sub");
  outer.write("index/sub/file", "nested");
  const std::string abs = (outer.path() / "victim").string();
  outer.write("index/.managed.json", "[\"../victim\",\"" + abs + "\",\"sub/file\",\"..\",\"old\"]\n");
  outer.write("index/old", "stale");

  auto mmap = MmapDirectory::open(outer.path() / "index");
  ASSERT_TRUE(mmap);
  auto d = ManagedDirectory::wrap(mmap->box_clone());
  ASSERT_TRUE(d);
  // Of the five planted entries only "old" is a plain name in the folder. The others are already
  // absent once the record is loaded, so the collection never sees them.
  EXPECT_EQ(d->managed_paths(), std::vector<std::string>{"old"});
  auto result = d->garbage_collect_files([] { return std::vector<std::filesystem::path>{}; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->deleted_files, std::vector<std::filesystem::path>{"old"});
  EXPECT_EQ(outer.read("victim"), "precious");
  EXPECT_EQ(outer.read("index/sub/file"), "nested");
}

// A replacement of ".managed.json" or "meta.json" killed between creating its
// temporary file and renaming it leaves that file, which no record names:
// the collection removes such files, and only those (the exact name form of
// the temporaries, regular files, in the index folder), never one that a
// write of this process is still using.
TEST(GarbageCollection, RemovesAbandonedTemporariesOnly) {
  TempDir outer;
  std::filesystem::create_directory(outer.path() / "index");
  outer.write("outside", "precious");
  // The first two have the exact form, ".tmp" and six letters or digits. The rest miss it in one
  // way each: five characters, seven, a dash, a leading "x", capitals, or another scheme
  // altogether.
  for (const char* name : {".tmpAbC123", ".tmp000000", ".tmpAbC12", ".tmpAbC1234", ".tmpAb-123", "x.tmpAbC123",
                           ".TMPAbC123", "cache-metadata.json.4242.tmp"}) {
    outer.write(std::string("index/") + name, "left");
  }
  // "Folder" and "Link01" also have six characters, so these two fit by name and must be spared
  // for their type. The link must not lead to its target being deleted either.
  std::filesystem::create_directories(outer.path() / "index" / ".tmpFolder" / "inside");
  std::filesystem::create_symlink(outer.path() / "outside", outer.path() / "index" / ".tmpLink01");
  auto mmap = MmapDirectory::open(outer.path() / "index");
  ASSERT_TRUE(mmap);
  auto d = ManagedDirectory::wrap(mmap->box_clone());
  ASSERT_TRUE(d);
  auto result = d->garbage_collect_files([] { return std::vector<std::filesystem::path>{}; });
  ASSERT_TRUE(result) << result.error().display();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(outer.path() / "index")) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // Only the two exact matches are missing. The lock file is new, and there is no .managed.json
  // because nothing was recorded.
  EXPECT_EQ(left, (std::vector<std::string>{".TMPAbC123", ".sorbix-meta.lock", ".tmpAb-123", ".tmpAbC12",
                                            ".tmpAbC1234", ".tmpFolder", ".tmpLink01", "cache-metadata.json.4242.tmp",
                                            "x.tmpAbC123"}));
  EXPECT_EQ(outer.read("outside"), "precious");

  // Writes under way meanwhile keep their temporary files.
  std::atomic<bool> done{false};
  // The cleanup runs through mmap while the writes go through a clone of it inside d, so the
  // protection of temporaries in use must work across handles. Removing one too early would make
  // the rename, and with it atomic_write, fail.
  std::thread collector([&] {
    while (!done.load()) mmap->remove_abandoned_temporary_files();
  });
  for (int k = 0; k < 300; ++k) {
    auto written = d->atomic_write("meta.json", as_bytes(std::to_string(k)));
    ASSERT_TRUE(written) << written.error().display();
  }
  done = true;
  collector.join();
  // The loop ends at k = 299, so the last replacement must be the one that stays.
  EXPECT_EQ(outer.read("index/meta.json"), "299");
}

TEST(GarbageCollection, LockFailureIsReported) {
  TempDir t;
  auto d = managed(t);
  // A folder in place of the lock file is a failure other than a busy lock, and the collection
  // must report it instead of going on without the lock.
  std::filesystem::create_directories(t.path() / ".sorbix-meta.lock" / "x");  // cannot be opened for writing
  auto result = d.garbage_collect_files([] { return std::vector<std::filesystem::path>{}; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SorbixError::Kind::LockFailure);
}

// The checksum is compared only on request: a changed body byte passes
// open_read and fails open_read_checked; an intact file passes both, and
// footer damage fails both.
TEST(ManagedDirectory, OpenReadCheckedComparesTheChecksum) {
  TempDir t;
  auto d = managed(t);
  write_file(d, "a.store", "the docker compose file");
  write_file(d, "empty.store", "");
  const std::string original = t.read("a.store");
  struct Case {
    const char* what;
    std::size_t pos;  // byte changed; npos: none
    bool open_read_ok;
    bool checked_ok;
  };
  // The body has 23 bytes, so 22 is its last index. The last byte of the whole file belongs to the
  // magic number, whose damage is noticed even without a checksum.
  for (const Case& c : {Case{"intact", std::string::npos, true, true}, Case{"first body byte", 0, true, false},
                        Case{"last body byte", 22, true, false},
                        Case{"footer magic", original.size() - 1, false, false}}) {
    std::string bytes = original;
    // Flipping the lowest bit always changes the byte, whatever its value, and keeps the file's
    // length. Each round starts from the original, so changes do not add up.
    if (c.pos != std::string::npos) bytes[c.pos] = static_cast<char>(bytes[c.pos] ^ 0x01);
    t.write("a.store", bytes);
    auto plain = d.open_read("a.store");
    EXPECT_EQ(plain.has_value(), c.open_read_ok) << c.what;
    auto checked = d.open_read_checked("a.store");
    EXPECT_EQ(checked.has_value(), c.checked_ok) << c.what;
    if (checked) {
      EXPECT_EQ(checked->read_bytes()->as_string_view(), "the docker compose file");
    }
    // This holds only for the two changed body bytes, where the checksum is the sole cause of
    // failure; footer damage already stops open_read.
    if (!checked && plain) {
      EXPECT_EQ(checked.error().kind(), OpenReadError::Kind::IoError) << c.what;
      EXPECT_EQ(checked.error().io_error()->kind(), io::ErrorKind::InvalidData) << c.what;
      EXPECT_TRUE(checked.error().display().find("Checksum mismatch") != std::string::npos) << checked.error().display();
      EXPECT_TRUE(checked.error().display().find("a.store") != std::string::npos) << checked.error().display();
    }
  }
  // A file with an empty body still consists of a footer, so the check must pass and give length
  // 0.
  auto empty = d.open_read_checked("empty.store");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->len(), 0U);
}

}  // namespace
}  // namespace sorbix::directory
