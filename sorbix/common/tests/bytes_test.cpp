/*
 * Tests shared byte buffers and the file slices that read through them. A view or slice holds a
 * reference to its owner or handle plus a range, so cutting one adjusts offsets and shares the
 * storage. Synchronous reads return bytes at once, while asynchronous ones return a future that is
 * stepped until it delivers. Range violations stop the program and are checked with death tests,
 * which run the failing statement in a child process; ordinary read failures travel in a result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "sorbix/common/assert.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/owned_bytes.h"

namespace sorbix {
namespace {

// Each byte equals its own offset plus first, so a byte read back tells which position it came
// from. Values wrap after 255, and the sizes used here stay below that.
std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Makes the moment of release observable: the destructor bumps a counter held by reference, so
// that counter must outlive the last view of the bytes.
class CountingOwner final : public ByteOwner {
 public:
  explicit CountingOwner(std::atomic<int>& released) : released_(released), bytes_(iota_bytes(16)) {}
  ~CountingOwner() override { ++released_; }
  std::span<const std::uint8_t> bytes() const override { return bytes_; }

 private:
  std::atomic<int>& released_;
  std::vector<std::uint8_t> bytes_;
};

TEST(OwnedBytesTest, SlicesShareTheOwnerAndReleaseIt) {
  // Declared outside the block so that it still exists when the last view dies at the closing
  // brace.
  std::atomic<int> released = 0;
  {
    OwnedBytes whole = OwnedBytes::from_shared_owner(std::make_shared<CountingOwner>(released));
    EXPECT_EQ(whole.size(), 16u);
    OwnedBytes part = whole.slice(4, 8);
    EXPECT_EQ(part.data(), whole.data() + 4);
    // part covers bytes 4 to 7. Splitting at 1 leaves byte 4 on the left and bytes 5 to 7 on the
    // right, so right[0] is 5.
    auto [left, right] = part.split(1);
    EXPECT_EQ(left.bytes().size(), 1u);
    EXPECT_EQ(right[0], 5);
    whole = OwnedBytes::empty();
    EXPECT_EQ(released, 0);  // part and the split halves still hold it
    // Advancing moves only this view's start: three of its four bytes are dropped and byte 7
    // remains. The split halves keep their own ranges.
    part.advance(3);
    EXPECT_EQ(part.size(), 1u);
    EXPECT_EQ(part[0], 7);
  }
  EXPECT_EQ(released, 1);
}

TEST(OwnedBytesTest, BasicViews) {
  const OwnedBytes empty = OwnedBytes::empty();
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.debug(), "OwnedBytes([], len=0)");
  const OwnedBytes text = OwnedBytes::copy_from(std::string_view("hello"));
  EXPECT_EQ(text.as_string_view(), "hello");
  EXPECT_EQ(text.slice_from(3).as_string_view(), "lo");
  EXPECT_EQ(text.slice_to(2).as_string_view(), "he");
  EXPECT_EQ(text, OwnedBytes::from_vec({'h', 'e', 'l', 'l', 'o'}));
  // Splitting at the full length is allowed and gives an empty second half; one past it dies, as
  // tested further down.
  auto [all, none] = text.split(5);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_TRUE(none.is_empty());
}

// The list is cut after ten bytes, but len still reports the real size, 12 in the first case.
TEST(OwnedBytesTest, DebugListsAtMostTenBytes) {
  EXPECT_EQ(OwnedBytes::from_vec(iota_bytes(12, 1)).debug(), "OwnedBytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], len=12)");
  EXPECT_EQ(OwnedBytes::from_vec(iota_bytes(9, 1)).debug(), "OwnedBytes([1, 2, 3, 4, 5, 6, 7, 8, 9], len=9)");
}

TEST(OwnedBytesDeathTest, RangeViolationsStopTheProgram) {
  const OwnedBytes bytes = OwnedBytes::from_vec(iota_bytes(10));
  EXPECT_DEATH((void)bytes.split(11), "mid > len");
  EXPECT_DEATH((void)bytes.slice(0, 11), "range end index 11 out of range for slice of length 10");
  EXPECT_DEATH((void)bytes.slice(5, 3), "slice index starts at 5 but ends at 3");
  // advance changes the view, so the statement works on a copy of the const original.
  EXPECT_DEATH(
      {
        OwnedBytes b = bytes;
        b.advance(11);
      },
      "out of range");
}

TEST(FileSliceTest, EmptySlice) {
  const FileSlice empty = FileSlice::empty();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.is_empty());
  auto bytes = empty.read_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->is_empty());
  // Cutting at the very end is valid, and for an empty slice position 0 is that end.
  EXPECT_TRUE(empty.slice_from(0).is_empty());
}

TEST(FileSliceTest, CutsAreRelativeAndShareTheHandle) {
  const FileSlice file = FileSlice::from_vec(iota_bytes(10));
  // Offsets add up: 3 and then 2 more give an absolute start of 5, leaving 5 of the 10 bytes.
  const FileSlice sub = file.slice_from(3).slice_from(2);
  EXPECT_EQ(sub.start(), 5u);
  EXPECT_EQ(sub.len(), 5u);
  EXPECT_EQ(sub.handle().get(), file.handle().get());
  EXPECT_EQ(sub.read_bytes()->bytes()[0], 5);

  auto [left, right] = file.split_from_end(4);
  EXPECT_EQ(left.len(), 6u);
  EXPECT_EQ(right.read_bytes()->as_string_view(), std::string_view("\x06\x07\x08\x09", 4));
  auto [head, tail] = file.split(3);
  EXPECT_EQ(head.len(), 3u);
  EXPECT_EQ(tail.start(), 3u);

  // The read range is relative to the slice: 1 to 3 inside a slice starting at 2 is 3 to 5 in the
  // file, so two bytes come back and the first is 3.
  auto range = file.slice(2, 8).read_bytes_slice(1, 3);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0], 3);
  // The debug text shows the whole underlying handle followed by the absolute range, not just the
  // sliced bytes.
  EXPECT_EQ(file.slice(2, 4).debug(), "FileSlice(OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=10), 2..4)");

  // A slice turned into a handle has its own zero point, so reading from 0 returns the file's byte
  // 4.
  auto handle = file.slice(4, 9).as_handle();
  EXPECT_EQ(handle->len(), 5u);
  EXPECT_EQ((*handle->read_bytes(0, 1))[0], 4);
  auto lifted = file.read_bytes_or_io_error();
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->size(), 10u);
}

// Each thread cuts and reads its own slices of one shared file. The slice starting at t must begin
// with byte value t, and 4 threads of 1000 reads give 4000 matches.
TEST(FileSliceTest, ReadsFromManyThreads) {
  const FileSlice file = FileSlice::from_vec(iota_bytes(200));
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        const FileSlice s = file.slice(static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(t + 10));
        if ((*s.read_bytes())[0] == t) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 4000);
}

// A handle whose reads stay pending for a number of steps, like a read
// waiting on a slow device; it records the range it was asked for.
class SlowHandle final : public FileHandle {
 public:
  SlowHandle(std::vector<std::uint8_t> bytes, int pending_steps)
      : bytes_(OwnedBytes::from_vec(std::move(bytes))), pending_steps_(pending_steps) {}
  std::uint64_t len() const override { return bytes_.size(); }
  io::Result<OwnedBytes> read_bytes(std::uint64_t from, std::uint64_t to) const override {
    return bytes_.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  }
  // The range is recorded and the bytes are read here, when the future is created; only the
  // delivery is delayed. The recording fields are mutable because this method is const.
  BoxedReadBytesFuture read_bytes_async(std::uint64_t from, std::uint64_t to) const override {
    asked_from = from;
    asked_to = to;
    return std::make_unique<Pending>(read_bytes(from, to), pending_steps_);
  }
  std::string debug() const override { return "SlowHandle"; }
  mutable std::uint64_t asked_from = 0;
  mutable std::uint64_t asked_to = 0;

 private:
  struct Pending final : ReadBytesFuture {
    Pending(io::Result<OwnedBytes> r, int n) : result(std::move(r)), left(n) {}
    std::optional<io::Result<OwnedBytes>> step() override {
      // With 2 pending steps, left is 2, then 1, and both calls return nullopt; the third sees 0
      // and delivers. The result is moved out, so it can be taken only once.
      if (left-- > 0) return std::nullopt;
      return std::move(result);
    }
    io::Result<OwnedBytes> result;
    int left;
  };
  OwnedBytes bytes_;
  int pending_steps_;
};

TEST(FileSliceTest, AsyncReadsForwardToTheHandle) {
  // In-memory bytes complete on the first step.
  const FileSlice file = FileSlice::from_vec(iota_bytes(10));
  auto ready = file.slice_from(2).read_bytes_async(1, 4);
  auto got = ready->step();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->as_string_view(), std::string_view("\x03\x04\x05", 3));

  // A pending handle: the slice reports pending until the handle is done,
  // asks for the absolute range, and the future keeps the handle alive.
  auto slow = std::make_shared<SlowHandle>(iota_bytes(10), 2);
  BoxedReadBytesFuture future;
  {
    // The slice and the temporary handle made from it are gone at the end of this block, before
    // the future is first stepped. Relative 0 to 2 in a slice starting at 3 must reach the slow
    // handle as 3 to 5.
    const FileSlice sub = FileSlice(slow).slice(3, 9);
    future = sub.as_handle()->read_bytes_async(0, 2);
  }
  EXPECT_EQ(slow->asked_to, 0u);  // nothing is asked before the first step
  EXPECT_FALSE(future->step());
  EXPECT_EQ(slow->asked_from, 3u);
  EXPECT_EQ(slow->asked_to, 5u);
  EXPECT_FALSE(future->step());
  auto done = future->step();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->as_string_view(), std::string_view("\x03\x04", 2));

  // The generic handle path reads synchronously and is ready at once.
  auto generic = ready_read(io::invalid_data("Invalid data"));
  auto failed = generic->step();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error().message(), "Invalid data");
}

// The check uses the slice's length: 6 exceeds 5 even though the file has 10 bytes. A future that
// has delivered must not be stepped again.
TEST(FileSliceDeathTest, AsyncRangeIsCheckedOnTheFirstStep) {
  const FileSlice file = FileSlice::from_vec(iota_bytes(10));
  auto too_far = file.slice(0, 5).read_bytes_async(0, 6);  // making it is fine
  EXPECT_DEATH((void)too_far->step(), "`to` exceeds the fileslice length");
  auto once = file.read_bytes_async(0, 1);
  ASSERT_TRUE(once->step());
  EXPECT_DEATH((void)once->step(), "stepped again after it delivered its result");
}

TEST(FileSliceDeathTest, RangeViolationsStopTheProgram) {
  const FileSlice file = FileSlice::from_vec(iota_bytes(10));
  EXPECT_DEATH((void)FileSlice::empty().slice_from(1), "assertion failed: start <= orig_range.end");
  EXPECT_DEATH((void)file.slice(5, 4), "assertion failed: end >= start");
  EXPECT_DEATH((void)file.slice(5, 11), "assertion failed: end <= orig_range.end");
  // Both bounds are too large here, and the expected message shows that start is checked before
  // end.
  EXPECT_DEATH((void)file.slice(~0ULL, ~0ULL), "assertion failed: start <= orig_range.end");
  // Death tests match the message as a regular expression, so the literal parentheses are escaped.
  EXPECT_DEATH((void)file.read_bytes_slice(0, 11), "end of requested range exceeds the fileslice length \\(11 > 10\\)");
}

TEST(AssertDeathTest, PanicWritesTheMessage) {
  EXPECT_DEATH(panic("broken invariant"), "broken invariant");
  // The message argument may be a computed string, not only a literal.
  EXPECT_DEATH(SORBIX_ASSERT(1 + 1 == 3, std::string("math") + " is off"), "math is off");
}

}  // namespace
}  // namespace sorbix
