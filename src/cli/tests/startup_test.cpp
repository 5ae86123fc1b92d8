// Fatal-fault endings, the error report and the log line layout.

#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "sorbix/common/assert.h"
#include "threadseek/cli/startup.h"

namespace threadseek::cli {
namespace {

TEST(StartupDeathTest, PanicsEndWith101ExceptABrokenPipe) {
  // The threadsafe style runs the test program afresh for each death test, and the hooks are
  // installed only in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_process_hooks();
        sorbix::panic("Limit must be strictly greater than 0.");
      },
      ::testing::ExitedWithCode(kPanicStatus), "panicked: Limit must be strictly greater than 0\\.");
  // A reader that closed the pipe is a normal ending: status 0, and "^$" demands an empty standard
  // error.
  EXPECT_EXIT(
      {
        install_process_hooks();
        sorbix::panic("failed printing to stdout: Broken pipe (os error 32)");
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(
      {
        install_process_hooks();
        try {
          throw std::runtime_error("out of cheese");
        } catch (...) {
          // Called inside the handler, so the exception is still current and its text can be
          // reported.
          std::terminate();  // as an exception escaping main would
        }
      },
      ::testing::ExitedWithCode(kPanicStatus), "panicked: out of cheese");
}

// A single cause stands without a number; several are numbered from the outermost inwards, with
// further lines of a cause indented under its text.
TEST(Startup, ErrorReportListsTheCauses) {
  EXPECT_EQ(error_report(Error("plain")), "Error: plain\n");
  EXPECT_EQ(error_report(Error("bad key").context("parsing /c/config.yaml")),
            "Error: parsing /c/config.yaml\n\nCaused by:\n    bad key\n");
  EXPECT_EQ(error_report(Error("root\nsecond line").context("middle").context("top")),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       second line\n");
}

TEST(Startup, LogLineLayout) {
  // The seconds are 2024-05-01T00:00:00Z. Nanoseconds are cut, not rounded: .123456789 prints as
  // .123456.
  const std::int64_t t = 1714521600LL * 1'000'000'000 + 123'456'789;
  EXPECT_EQ(log_line(t, "ERROR", "threadseek::mcp::protocol", "boom", false),
            "2024-05-01T00:00:00.123456Z ERROR threadseek::mcp::protocol: boom\n");
  // An empty target drops its colon too, and the level arrives already padded to five characters.
  EXPECT_EQ(log_line(t, " WARN", "", "careful", false), "2024-05-01T00:00:00.123456Z  WARN careful\n");
  const std::string coloured = log_line(t, " INFO", "", "hi", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // No colour code may follow the message.
  EXPECT_TRUE(coloured.ends_with("hi\n"));
}

}  // namespace
}  // namespace threadseek::cli
