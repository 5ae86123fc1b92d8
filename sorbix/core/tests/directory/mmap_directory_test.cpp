/*
 * Tests the directory that serves files through memory maps, run against real files in temporary
 * folders. Much of it concerns the lifetime of maps: live ones are shared through a cache,
 * released ones must be forgotten, and a deleted or replaced name must not be served from an old
 * map. The rest covers whole-file replacement, exclusive creation, refusal of paths outside the
 * folder and clean-up after failures. What the directory cannot report itself is read from the
 * kernel, through mincore for mappings and /proc/self/fd for descriptors.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "directory/mmap_directory.h"
#include "directory/release_batch.h"
#include "temp_dir.h"

namespace sorbix::directory {
namespace {

using testing::as_bytes;
using testing::TempDir;

MmapDirectory open_dir(const TempDir& t) {
  auto d = MmapDirectory::open(t.path());
  if (!d) std::abort();
  return std::move(*d);
}

// A failed read yields the error text in angle brackets, so a comparison with the expected content
// fails and prints the cause.
std::string read_all(const Directory& d, const std::string& name) {
  auto slice = d.open_read(name);
  if (!slice) return "<" + slice.error().debug() + ">";
  auto bytes = slice->read_bytes();
  return std::string(bytes->as_string_view());
}

TEST(MmapDirectory, OpenRefusesMissingPathsAndFiles) {
  TempDir t;
  t.write("file", "x");
  // The detour through ".." shows whether the error keeps the path unchanged; a normalized path
  // would compare unequal.
  const std::filesystem::path missing = t.path() / "nope" / ".." / "nope";
  auto a = MmapDirectory::open(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), OpenDirectoryError::Kind::DoesNotExist);
  EXPECT_EQ(a.error().path(), missing) << "the path as passed, not canonical";
  auto b = MmapDirectory::open(t.path() / "file");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), OpenDirectoryError::Kind::NotADirectory);
  auto c = MmapDirectory::open(t.path() / ".");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->root_path(), std::filesystem::canonical(t.path()));
  EXPECT_EQ(c->debug(), "MmapDirectory(\"" + c->root_path().string() + "\")");
}

// A reader that follows a writer opens every new segment's files and never
// sees their removal (the writer removes them through a folder handle of its
// own): the entries of maps it let go must not pile up.
TEST(MmapDirectory, MapCacheForgetsReleasedMapsOfFilesRemovedElsewhere) {
  TempDir t;
  // Two separate opens, not clones, so the reader gets no notice of what the writer deletes.
  auto reader = open_dir(t);
  auto writer = open_dir(t);
  t.write("kept", "held for the whole test");
  auto held = reader.get_file_handle("kept");
  ASSERT_TRUE(held);
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "segment-" + std::to_string(i);
    t.write(name, "0123456789");
    // The returned handle is a temporary that dies at the end of this statement, so the map is
    // released before the file is deleted.
    ASSERT_TRUE(reader.get_file_handle(name));  // mapped, then let go
    ASSERT_TRUE(writer.delete_file(name));
  }
  const auto info = reader.cache_info();
  EXPECT_EQ(info.mapped, std::vector<std::filesystem::path>{reader.root_path() / "kept"});
  // Some dead entries may linger until they are swept, so the test bounds their number instead of
  // demanding exactly one.
  EXPECT_LE(info.entries, 128u) << "1000 files mapped and let go, one still held";
}

TEST(MmapDirectory, MapCacheSharesLiveMapsOnly) {
  TempDir t;
  t.write("seg", "0123456789");
  t.write("empty", "");
  auto d = open_dir(t);
  {
    // The first call maps the file and counts as a miss; the second finds the map still held by h1
    // and counts as a hit.
    auto h1 = d.get_file_handle("seg");
    auto h2 = d.get_file_handle("seg");
    ASSERT_TRUE(h1 && h2);
    auto b1 = (*h1)->read_bytes(0, 10);
    auto b2 = (*h2)->read_bytes(0, 10);
    EXPECT_EQ(b1->data(), b2->data()) << "both views of one map";
    auto info = d.cache_info();
    EXPECT_EQ(info.miss, 1u);
    EXPECT_EQ(info.hit, 1u);
    EXPECT_EQ(info.mapped.size(), 1u);
  }
  EXPECT_TRUE(d.cache_info().mapped.empty());
  // The earlier handles and bytes died with the block above, so this call has to map the file
  // anew, which brings the misses to 2.
  ASSERT_TRUE(d.get_file_handle("seg"));
  EXPECT_EQ(d.cache_info().miss, 2u) << "mapped again once released";

  // A map of length zero is not possible with mmap, so an empty file gives a handle of length 0.
  // It counts as a miss and leaves no live map in the cache.
  auto e = d.get_file_handle("empty");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->len(), 0u);
  EXPECT_EQ(d.cache_info().miss, 3u);
  EXPECT_TRUE(d.cache_info().mapped.empty());

  auto m = d.get_file_handle("missing");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), OpenReadError::Kind::FileDoesNotExist);
}

// A deleted name re-created later must not be served the old mapping, even
// while a reader still holds the old one.
TEST(MmapDirectory, DeletedFileLeavesTheCache) {
  TempDir t;
  auto d = open_dir(t);
  {
    auto w = d.open_write("f");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all(as_bytes("old content")));
    ASSERT_TRUE(std::move(*w).terminate());
  }
  // This slice keeps the first map alive across the deletion, so the cache could still hand it out
  // if entries were looked up by name alone.
  auto old = d.open_read("f");
  ASSERT_TRUE(old);
  ASSERT_TRUE(d.delete_file("f"));
  {
    auto w = d.open_write("f");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all(as_bytes("new")));
    ASSERT_TRUE(std::move(*w).terminate());
  }
  EXPECT_EQ(read_all(d, "f"), "new");
  EXPECT_EQ(old->read_bytes()->as_string_view(), "old content") << "holders keep their map";

  // Replaced behind the directory's back: the identity check notices.
  auto held = d.open_read("f");
  ASSERT_TRUE(held);
  std::filesystem::remove(t.path() / "f");
  t.write("f", "outside");
  EXPECT_EQ(read_all(d, "f"), "outside");
}

// Whether `addr` lies in a mapping of this process.
bool is_mapped(const void* addr) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // The start address for mincore must lie on a page boundary. With 4096-byte pages, 0x12345 is
  // rounded down to 0x12000.
  auto start = reinterpret_cast<std::uintptr_t>(addr) & ~static_cast<std::uintptr_t>(page - 1);
  unsigned char resident = 0;
  // The call fails with ENOMEM when the page is not mapped, so only its return value matters and
  // the residency byte is ignored. One byte of output is enough because the length of 1 covers a
  // single page.
  return ::mincore(reinterpret_cast<void*>(start), 1, &resident) == 0;
}

// The last map of a removed file, let go while a batch is alive on the
// thread, is unmapped when the batch ends, not before (its holders may have
// gone, the bytes must not); every other map goes at once.
TEST(MmapDirectory, RemovedFilesAreUnmappedAtTheBatchEnd) {
  struct Case {
    const char* what;
    bool removed;
    bool in_batch;
    bool mapped_until_batch_end;
  };
  const Case cases[] = {
      {"removed, released in a batch", true, true, true},
      {"removed, no batch", true, false, false},
      {"still named, released in a batch", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    t.write("a.store", std::string(10000, 'a'));
    t.write("b.store", std::string(20000, 'b'));
    auto d = open_dir(t);
    auto a = d.get_file_handle("a.store");
    auto b = d.get_file_handle("b.store");
    ASSERT_TRUE(a && b);
    // Only raw addresses are kept. The byte views are temporaries, which leaves a and b as the
    // sole holders of the two maps.
    const void* at_a = (*a)->read_bytes(0, 1)->data();
    const void* at_b = (*b)->read_bytes(0, 1)->data();
    if (c.removed) {
      ASSERT_TRUE(d.delete_file("a.store"));
      ASSERT_TRUE(d.delete_file("b.store"));
    }
    // The optional lets the test start the batch after the deletions and end it by hand between
    // the two rounds of checks.
    std::optional<detail::ReleaseBatch> batch;
    if (c.in_batch) batch.emplace();
    // This resets the handle inside the result, not the result itself, and so drops the last
    // holder of the map.
    a->reset();
    b->reset();
    EXPECT_EQ(is_mapped(at_a), c.mapped_until_batch_end);
    EXPECT_EQ(is_mapped(at_b), c.mapped_until_batch_end);
    // Ends the batch, which must unmap what it kept; without a batch this does nothing.
    batch.reset();
    EXPECT_FALSE(is_mapped(at_a));
    EXPECT_FALSE(is_mapped(at_b));
  }
}

// How many descriptors of this process point at `path` after it lost its name.
int held_deleted(const std::filesystem::path& path) {
  int held = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error-code form skips a descriptor that cannot be resolved instead of throwing.
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    // Linux appends " (deleted)" to the link target once the open file has lost its name.
    if (!ec && target.string() == path.string() + " (deleted)") ++held;
  }
  return held;
}

// A replacement keeps no descriptor of the file it replaced: its blocks go
// with the rename, however many replacements follow.
TEST(MmapDirectory, ReplacedFilesAreNotKeptOpen) {
  TempDir t;
  auto d = open_dir(t);
  // The path is built on root_path, which is canonical, because the kernel's link targets are
  // resolved paths too.
  const std::filesystem::path meta = d.root_path() / "meta.json";
  ASSERT_TRUE(d.atomic_write("meta.json", as_bytes("first")));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(d.atomic_write("meta.json", as_bytes("again")));
    ASSERT_EQ(held_deleted(meta), 0) << "replacement " << i;
  }
  EXPECT_EQ(read_all(d, "meta.json"), "again");
}

TEST(MmapDirectory, OpenWriteIsExclusive) {
  TempDir t;
  t.write("f", "keep");
  auto d = open_dir(t);
  auto w = d.open_write("f");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), OpenWriteError::Kind::FileAlreadyExists);
  // The failed call must not have truncated the existing file either.
  EXPECT_EQ(t.read("f"), "keep");
}

TEST(MmapDirectory, DeleteAndExists) {
  TempDir t;
  t.write("f", "x");
  auto d = open_dir(t);
  EXPECT_EQ(d.exists("f"), true);
  EXPECT_EQ(d.exists("g"), false);
  ASSERT_TRUE(d.delete_file("f"));
  auto again = d.delete_file("f");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DeleteError::Kind::FileDoesNotExist);
  // The message names the path as the caller gave it, not the full path below the root.
  EXPECT_EQ(again.error().display(), "File does not exist: 'f'.");
  EXPECT_EQ(d.exists("f"), false);
}

TEST(MmapDirectory, RefusesPathsOutsideTheFolder) {
  TempDir outer;
  std::filesystem::create_directory(outer.path() / "index");
  outer.write("victim", "precious");
  auto d = MmapDirectory::open(outer.path() / "index");
  ASSERT_TRUE(d);
  const std::string victim = (outer.path() / "victim").string();
  // "a/../../victim" starts out inside the folder and climbs out only later, so looking at the
  // first component would not be enough to refuse it.
  for (const std::string& p : {std::string("../victim"), victim, std::string("a/../../victim"), std::string(""),
                               std::string("..")}) {
    SCOPED_TRACE(p);
    auto del = d->delete_file(p);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().kind(), DeleteError::Kind::IoError);
    EXPECT_EQ(del.error().io_error()->kind(), io::ErrorKind::InvalidInput);
    // Every operation that takes a path is tried, the lock included, since each could otherwise
    // read, create or change something outside.
    EXPECT_FALSE(d->get_file_handle(p));
    EXPECT_FALSE(d->exists(p));
    EXPECT_FALSE(d->open_write(p));
    EXPECT_FALSE(d->atomic_read(p));
    EXPECT_FALSE(d->atomic_write(p, as_bytes("x")));
    EXPECT_FALSE(d->acquire_lock(Lock{p, false}));
  }
  EXPECT_EQ(outer.read("victim"), "precious");
}

TEST(MmapDirectory, AtomicWriteReplacesWholly) {
  TempDir t;
  auto d = open_dir(t);
  auto missing = d.atomic_read("meta.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OpenReadError::Kind::FileDoesNotExist);

  // The first version is the longer one on purpose: writing "v2" over it in place would leave
  // "v2much longer first version".
  ASSERT_TRUE(d.atomic_write("meta.json", as_bytes("a much longer first version")));
  auto old_reader = d.open_read("meta.json");
  ASSERT_TRUE(old_reader);
  ASSERT_TRUE(d.atomic_write("meta.json", as_bytes("v2")));
  auto got = d.atomic_read("meta.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "v2");
  EXPECT_EQ(old_reader->read_bytes()->as_string_view(), "a much longer first version");
  EXPECT_EQ(read_all(d, "meta.json"), "v2") << "a replaced file is not served from the cache";
  EXPECT_EQ(t.names(), std::vector<std::string>{"meta.json"}) << "no temporary file remains";
  // The mask drops bits beyond the usual nine, and what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(std::filesystem::status(t.path() / "meta.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Failures are real ones: a file-size limit makes the write fail, and a
// folder in the way makes the rename fail.
TEST(MmapDirectory, AtomicWriteFailuresLeaveNoTemporaryFile) {
  TempDir t;
  auto d = open_dir(t);
  ASSERT_TRUE(d.atomic_write("meta.json", as_bytes("committed")));

  {
    // Exceeding the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write returns an error instead.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again afterwards. The 22 bytes written
    // below cannot fit into 4.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = d.atomic_write("meta.json", as_bytes("too long for the limit"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    // The limit and the signal handler apply to the whole process, so both are restored before
    // this check, which may leave the test.
    ASSERT_FALSE(st);
    // The temporary file's plain path follows the cause: "<cause> at path <root>/.tmpXXXXXX".
    const std::string message = st.error().message();
    const std::string prefix = " at path " + (d.root_path() / ".tmp").string();
    const std::size_t at = message.find(prefix);
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_GT(at, 0u) << message;
    // Exactly six characters, the random part of the temporary name, may follow the prefix, so the
    // path has to end the message.
    EXPECT_EQ(message.size(), at + prefix.size() + 6) << message;
    EXPECT_EQ(message.find('"'), std::string::npos) << message;
  }
  EXPECT_EQ(t.names(), std::vector<std::string>{"meta.json"});
  EXPECT_EQ(t.read("meta.json"), "committed");

  std::filesystem::create_directories(t.path() / "blocked" / "child");
  auto st = d.atomic_write("blocked", as_bytes("x"));
  ASSERT_FALSE(st);
  // Here the data was written and only the rename failed; the temporary file must be gone in that
  // case too.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"blocked", "meta.json"}));
}

TEST(MmapDirectory, SyncDirectory) {
  TempDir t;
  auto d = open_dir(t);
  EXPECT_TRUE(d.sync_directory());
}

// Takes a snapshot of this process's open descriptors; the difference between two snapshots gives
// those opened in between.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  // Drop the listing's own descriptor, closed by now.
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

TEST(MmapDirectory, DescriptorsAreCloseOnExec) {
  TempDir t;
  auto d = open_dir(t);
  const auto before = open_fds();
  auto w = d.open_write("seg");
  ASSERT_TRUE(w);
  auto lock = d.acquire_lock(Lock{".lock", false});
  ASSERT_TRUE(lock);
  auto meta = d.acquire_lock(Lock{".meta", true});
  ASSERT_TRUE(meta);
  int checked = 0;
  for (int fd : open_fds()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor that survives exec would keep the file open in the new program, and with it any
    // flock lock taken on it.
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
    ++checked;
  }
  // The writer and the two locks hold one descriptor each. The count keeps the loop from passing
  // without having checked anything.
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace sorbix::directory
