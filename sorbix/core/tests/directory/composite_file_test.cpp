/*
 * Builds composite files in memory and opens them again, both intact and damaged. build() passes
 * the sub-files through CompositeWrite in order and closes it, which completes the file with a
 * table of addresses; CompositeFile::open reads that table, and sub-files are then looked up by
 * (field, idx). The damage tests accept an error from open(), but not a table whose ranges leave
 * the body.
 */
#include <gtest/gtest.h>

#include <map>

#include "sorbix/common/write.h"
#include "sorbix/directory/composite_file.h"

namespace sorbix::directory {
namespace {

// A terminating sink over a shared vector, so the test sees the bytes.
using Files = std::vector<std::pair<FileAddr, std::vector<std::uint8_t>>>;

std::vector<std::uint8_t> build(const Files& files) {
  std::vector<std::uint8_t> out;
  CompositeWrite w{WritePtr(std::make_unique<VecTerminatingWrite>(out))};
  for (const auto& [addr, bytes] : files) {
    auto& sub = w.for_field_with_idx(addr.field, addr.idx);
    EXPECT_TRUE(sub.write_all(bytes));
  }
  // Closing has to come before the return: it finishes the table, without which the bytes cannot
  // be opened.
  EXPECT_TRUE(std::move(w).close());
  return out;
}

// Copies the bytes out, so the result does not depend on the buffer b. The slice must be readable,
// as the result is dereferenced straight away.
std::vector<std::uint8_t> read(const FileSlice& s) {
  auto b = s.read_bytes();
  return {b->bytes().begin(), b->bytes().end()};
}

TEST(CompositeFile, BytesOfOneField) {
  const auto bytes = build({{{3, 0}, {0xAA, 0xBB}}});
  // Comparing exact bytes pins the layout. A round trip alone would still pass if writer and
  // reader changed together.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xAA, 0xBB, 0x81, 0x80, 0x03, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00,
                                               0x00, 0x00}));
  auto file = CompositeFile::open(FileSlice::from_vec(bytes));
  ASSERT_TRUE(file);
  // The sub-file was written as (3, 0), so open_read() without an idx finds idx 0.
  EXPECT_EQ(read(*file->open_read(3)), (std::vector<std::uint8_t>{0xAA, 0xBB}));
  EXPECT_FALSE(file->open_read_with_idx(3, 1)) << "found by exact (field, idx)";
  EXPECT_FALSE(file->open_read(4));
}

TEST(CompositeFile, EmptyFile) {
  const auto bytes = build({});
  // A file without sub-files still holds a table, so it is not zero bytes long; data() leaves the
  // table out.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x80, 0x01, 0x00, 0x00, 0x00}));
  auto file = CompositeFile::open(FileSlice::from_vec(bytes));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->offsets().empty());
  EXPECT_EQ(file->data().len(), 0u);
  EXPECT_FALSE(CompositeFile::empty().open_read(0));
}

TEST(CompositeFile, RoundTripWithEmptyAndIndexedSubFiles) {
  Files files;
  // An empty sub-file takes no room in the body, yet it must be found and read back as empty, not
  // reported missing. The two entries for field 2 differ in idx alone, and 0xFFFFFFFF is the
  // largest 32-bit field number.
  files.push_back({{1, 0}, {}});
  files.push_back({{2, 0}, std::vector<std::uint8_t>(300, 5)});
  files.push_back({{2, 1}, {9, 9, 9}});
  files.push_back({{0xFFFFFFFF, 7}, std::vector<std::uint8_t>(20000, 1)});
  const auto bytes = build(files);
  auto file = CompositeFile::open_shared(FileSlice::from_vec(bytes));
  ASSERT_TRUE(file);
  for (const auto& [addr, content] : files) {
    auto sub = (*file)->open_read_with_idx(addr.field, addr.idx);
    ASSERT_TRUE(sub);
    EXPECT_EQ(read(*sub), content);
  }
}

TEST(CompositeFileDeathTest, FieldRegisteredTwice) {
  // The block runs in a child process, so its abort leaves the test program running. The expected
  // text is a regular expression, hence the escaped brackets and bars.
  EXPECT_DEATH(
      {
        std::vector<std::uint8_t> out;
        CompositeWrite w{WritePtr(std::make_unique<VecTerminatingWrite>(out))};
        w.for_field(1);
        w.for_field(1);
      },
      "assertion failed: !self.offsets.iter\\(\\).any\\(\\|el\\| el.0 == file_addr\\)");
}

TEST(CompositeFile, DamagedTablesAreErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    io::ErrorKind kind;
    // When empty, the message is not compared, just the kind.
    std::string text;
  };
  // The huge table length also tests the arithmetic: 0xFFFFFFFF plus the 4 length bytes would wrap
  // to 3 in 32 bits, and 3 would seem to fit a 4-byte file.
  const std::vector<Case> cases = {
      {"shorter than the length", {0x01, 0x00, 0x00}, io::ErrorKind::InvalidData, ""},
      {"table longer than the file", {0x80, 0x09, 0x00, 0x00, 0x00}, io::ErrorKind::InvalidData, ""},
      {"huge table length", {0xFF, 0xFF, 0xFF, 0xFF}, io::ErrorKind::InvalidData, ""},
      {"count beyond table bytes", {0xFF, 0xFF, 0xFF, 0x81, 0x04, 0x00, 0x00, 0x00}, io::ErrorKind::InvalidData,
       ""},
      {"vint cut off", {0x01, 0x01, 0x00, 0x00, 0x00}, io::ErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"field id cut off",
       {0x81, 0x80, 0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},
       io::ErrorKind::InvalidData, ""},
      {"offset past the body",
       {0xAA, 0x81, 0x85, 0x03, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00},
       io::ErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = CompositeFile::open(FileSlice::from_vec(c.bytes));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), c.kind) << file.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(file.error().message(), c.text);
    }
  }
  auto shared = CompositeFile::open_shared(FileSlice::from_vec({1}));
  ASSERT_FALSE(shared);
  // open_shared() wraps the failure in a SorbixError, where open() gives the io error itself.
  EXPECT_EQ(shared.error().kind(), SorbixError::Kind::IoError);
}

// Every truncation and every single-bit flip either opens (with every range
// inside the body) or fails cleanly; under the sanitizers this is the check
// that nothing reads outside the bytes.
TEST(CompositeFile, TruncationsAndBitFlipsNeverReadOutside) {
  Files files;
  files.push_back({{1, 0}, {1, 2, 3}});
  files.push_back({{5, 0}, std::vector<std::uint8_t>(200, 4)});
  files.push_back({{5, 2}, {7}});
  const auto good = build(files);
  auto check = [](const std::vector<std::uint8_t>& bytes) {
    auto file = CompositeFile::open(FileSlice::from_vec(bytes));
    if (!file) return;
    // Addresses come from the opened table, not from the list above, since a flipped bit may have
    // changed a field or idx and left the table readable.
    for (const auto& [addr, range] : file->offsets()) {
      EXPECT_LE(range.first, range.second);
      EXPECT_LE(range.second, file->data().len());
      auto sub = file->open_read_with_idx(addr.field, addr.idx);
      ASSERT_TRUE(sub);
      EXPECT_TRUE(sub->read_bytes());
    }
  };
  for (std::size_t len = 0; len < good.size(); ++len) {
    check(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy for each flip keeps the damage to a single bit. The 204 body bytes are
      // flipped too, and such a file may still open.
      auto bytes = good;
      bytes[i] ^= static_cast<std::uint8_t>(1u << bit);
      check(bytes);
    }
  }
}

}  // namespace
}  // namespace sorbix::directory
