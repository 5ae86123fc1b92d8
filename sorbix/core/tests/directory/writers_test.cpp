/*
 * Checks how WritePtr buffers small writes, lets large ones bypass an empty buffer, and passes
 * flush and terminate on to the sink it owns. Most tests use RecordingSink, which keeps its record
 * in a Log owned by the test, because the sink itself is moved into the WritePtr and is out of
 * reach afterwards. The last test takes the same route to a real file through SafeFileWriter.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "directory/safe_file_writer.h"
#include "sorbix/common/write.h"
#include "sorbix/directory/terminating_write.h"
#include "temp_dir.h"

namespace sorbix::directory {
namespace {

using testing::as_bytes;
using testing::TempDir;

// Records what reaches it; can be told to accept nothing or to be
// interrupted once.
struct RecordingSink final : TerminatingWrite {
  struct Log {
    std::vector<std::size_t> writes;
    std::vector<std::uint8_t> bytes;
    int flushes = 0;
    bool terminated = false;
  };
  explicit RecordingSink(Log& l) : log(l) {}
  io::Result<std::size_t> write(std::span<const std::uint8_t> b) override {
    // The flag clears itself, so one call fails with nothing logged and a retry goes through.
    if (interrupt_once) {
      interrupt_once = false;
      return io::make_error(io::ErrorKind::Interrupted, "interrupted");
    }
    // Zero bytes accepted from a non-empty span means no progress, which callers have to turn into
    // an error instead of looping forever.
    if (accept_nothing) return std::size_t{0};
    // With a limit of 1000, a span of 8192 bytes takes eight writes of 1000 and one of 192, as
    // long as the caller keeps offering the rest.
    const std::size_t n = std::min(b.size(), max_per_write);
    log.writes.push_back(n);
    log.bytes.insert(log.bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  io::Status flush() override {
    ++log.flushes;
    return {};
  }
  io::Status terminate_ref() override {
    log.terminated = true;
    return {};
  }
  // Held by reference, so the Log must be declared before the writer that owns the sink and
  // outlive it.
  Log& log;
  bool accept_nothing = false;
  bool interrupt_once = false;
  std::size_t max_per_write = SIZE_MAX;
};

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t v = 7) { return std::vector<std::uint8_t>(n, v); }

TEST(WritePtr, BuffersUpToCapacityThenWritesOut) {
  RecordingSink::Log log;
  WritePtr w(std::make_unique<RecordingSink>(log));
  ASSERT_TRUE(w.write_all(bytes_of(8191)));
  ASSERT_TRUE(w.write_all(bytes_of(1)));
  EXPECT_TRUE(log.writes.empty()) << "an exactly full buffer stays buffered";
  // 8191 + 1 bytes fill the buffer exactly. This byte no longer fits, so the 8192 go out as one
  // write and it stays behind alone.
  ASSERT_TRUE(w.write_all(bytes_of(1, 9)));
  ASSERT_EQ(log.writes, std::vector<std::size_t>{8192});
  EXPECT_EQ(w.buffered_len(), 1u);
  // terminate consumes the writer, hence the move, and writes out the last buffered byte before it
  // ends the sink.
  ASSERT_TRUE(std::move(w).terminate());
  EXPECT_EQ(log.bytes.size(), 8193u);
  EXPECT_EQ(log.bytes.back(), 9);
  EXPECT_TRUE(log.terminated);
}

TEST(WritePtr, LargeWriteIntoEmptyBufferGoesStraightThrough) {
  // 8192 bytes equal the capacity and are already enough to bypass an empty buffer; 20000 bytes
  // also arrive as one write, not in buffer-sized pieces.
  for (auto* name : {"write", "write_all"}) {
    RecordingSink::Log log;
    WritePtr w(std::make_unique<RecordingSink>(log));
    if (std::string_view(name) == "write") {
      auto n = w.write(bytes_of(8192));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 8192u);
    } else {
      ASSERT_TRUE(w.write_all(bytes_of(20000)));
    }
    EXPECT_EQ(log.writes.size(), 1u) << name;
    EXPECT_EQ(w.buffered_len(), 0u) << name;
  }
}

TEST(WritePtr, PartialInnerWritesAndInterruptionsKeepOrder) {
  RecordingSink::Log log;
  auto sink = std::make_unique<RecordingSink>(log);
  sink->max_per_write = 1000;
  sink->interrupt_once = true;
  WritePtr w(std::move(sink));
  std::vector<std::uint8_t> data(30000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  // Chunks of 777 line up with neither the 1000-byte sink limit nor the 8192-byte buffer, so their
  // edges keep shifting. The last chunk is 30000 - 38 * 777 = 474 bytes.
  for (std::size_t off = 0; off < data.size(); off += 777) {
    const std::size_t n = std::min<std::size_t>(777, data.size() - off);
    ASSERT_TRUE(w.write_all(std::span(data).subspan(off, n)));
  }
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(log.bytes, data);
  // Only the explicit flush reaches the sink; writing out a full buffer along the way must not
  // flush it.
  EXPECT_EQ(log.flushes, 1);
}

TEST(WritePtr, SinkAcceptingNothingFails) {
  RecordingSink::Log log;
  auto sink = std::make_unique<RecordingSink>(log);
  sink->accept_nothing = true;
  WritePtr w(std::move(sink));
  // This succeeds because the ten bytes are only buffered; the sink's refusal shows up at the
  // flush.
  ASSERT_TRUE(w.write_all(bytes_of(10)));
  auto st = w.flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to write the buffered data");
  EXPECT_EQ(st.error().kind(), io::ErrorKind::WriteZero);
  EXPECT_EQ(st.error().debug(), "Custom { kind: WriteZero, error: \"failed to write the buffered data\" }");

  RecordingSink::Log log2;
  RecordingSink direct(log2);
  direct.accept_nothing = true;
  // Without a WritePtr around it, the sink's inherited write_all reports its own message for the
  // same condition.
  auto st2 = direct.write_all(bytes_of(3));
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "failed to write whole buffer");
  EXPECT_EQ(st2.error().kind(), io::ErrorKind::WriteZero);

  RecordingSink::Log log3;
  RecordingSink flaky(log3);
  flaky.interrupt_once = true;
  EXPECT_TRUE(flaky.write_all(bytes_of(3)));
  EXPECT_EQ(log3.bytes.size(), 3u);
}

TEST(WritePtr, ReleaseWithoutTerminateWritesBufferButDoesNotTerminate) {
  RecordingSink::Log log;
  {
    WritePtr w(std::make_unique<RecordingSink>(log));
    // Leaving the scope destroys the writer, which still delivers the five bytes but leaves the
    // sink unterminated.
    ASSERT_TRUE(w.write_all(bytes_of(5)));
  }
  EXPECT_EQ(log.bytes.size(), 5u);
  EXPECT_FALSE(log.terminated);
}

TEST(WritePtr, CountingWriterCountsBufferedBytes) {
  RecordingSink::Log log;
  WritePtr w(std::make_unique<RecordingSink>(log));
  // The counters are nested: the 3 bytes written to inner also pass through outer, which therefore
  // counts 3 + 5 = 8. They count on acceptance, while the sink has received nothing yet.
  io::CountingWriter outer(w);
  io::CountingWriter inner(outer);
  ASSERT_TRUE(inner.write_all(bytes_of(3)));
  ASSERT_TRUE(outer.write_all(bytes_of(5)));
  EXPECT_EQ(outer.written_bytes(), 8u);
  EXPECT_EQ(inner.written_bytes(), 3u);
  EXPECT_TRUE(log.bytes.empty());
}

TEST(WritePtr, IntoInnerHandsOverAfterWritingOut) {
  RecordingSink::Log log;
  WritePtr w(std::make_unique<RecordingSink>(log));
  ASSERT_TRUE(w.write_all(bytes_of(4)));
  // The buffer is written out before the sink is handed back, and the sink is still open, so it
  // has to be terminated separately.
  auto inner = std::move(w).into_inner();
  ASSERT_TRUE(inner);
  EXPECT_EQ(log.bytes.size(), 4u);
  ASSERT_TRUE(terminate(std::move(*inner)));
  EXPECT_TRUE(log.terminated);
}

TEST(SafeFileWriter, TerminateLeavesExactlyTheBytesWritten) {
  TempDir dir;
  const auto path = dir.path() / "f";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  WritePtr w(std::make_unique<SafeFileWriter>(fd));
  ASSERT_TRUE(w.write_all(as_bytes("hello ")));
  // The six bytes already buffered must reach the file before this block, which is larger than the
  // buffer.
  ASSERT_TRUE(w.write_all(std::vector<std::uint8_t>(10000, 'x')));
  ASSERT_TRUE(w.write_all(as_bytes("!")));
  ASSERT_TRUE(std::move(w).terminate());
  EXPECT_EQ(dir.read("f"), "hello " + std::string(10000, 'x') + "!");
}

}  // namespace
}  // namespace sorbix::directory
