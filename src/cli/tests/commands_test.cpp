// The pieces of the reading commands that decide what is printed or sent:
// argument resolution, labels, ranked lists, the summary request, the
// platform's exit status text and the child runner.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "threadseek/cli/search_commands.h"
#include "threadseek/cli/stats.h"
#include "threadseek/cli/summary.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek::cli {
namespace {

TEST(SearchArgs, ContextFallsBackToC) {
  struct Case {
    std::uint64_t context;
    std::optional<std::uint64_t> before, after;
    std::string label;
  };
  for (const Case& c : {Case{2, {}, {}, "-C 2"}, Case{2, 1, {}, "-B 1 -A 2"}, Case{3, {}, 3, "-C 3"},
                        Case{0, 4, 0, "-B 4 -A 0"}}) {
    SearchCommand command;
    command.query = "q";
    command.context = c.context;
    command.ctx_before = c.before;
    command.ctx_after = c.after;
    auto args = search_command_args(command);
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(context_label(args->ctx_before, args->ctx_after), c.label);
  }
}

TEST(SearchArgs, DatesIncludeAndLimits) {
  SearchCommand command;
  command.query = "q";
  command.after = "2024-03-05";
  command.include = {IncludeKind::Thinking, IncludeKind::Thinking};
  auto args = search_command_args(command);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->after, sorbix::DateTime::from_timestamp_secs(1709596800));
  EXPECT_FALSE(args->before);
  EXPECT_TRUE(args->display.include_thinking);
  EXPECT_FALSE(args->display.include_tools);
  EXPECT_EQ(args->display.truncate_length, 300u);

  command.after = "nope";
  command.before = "05/03/2024";
  auto bad = search_command_args(command);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid date 'nope': use YYYY-MM-DD or ISO 8601");  // after is checked first

  for (std::uint64_t limit : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max() / 3 + 1}) {
    SearchCommand limited;
    limited.limit = limit;
    EXPECT_FALSE(search_command_args(limited)) << limit;
  }
  SearchCommand largest;
  largest.limit = std::numeric_limits<std::uint64_t>::max() / 3;
  EXPECT_TRUE(search_command_args(largest));
}

TEST(SessionArgs, BeforeAfterAndFull) {
  SessionCommand command;
  command.session_id = "abc";
  SessionViewOptions options = session_view_options(command);
  EXPECT_EQ(options.ctx_before, 5u);
  EXPECT_EQ(options.ctx_after, 5u);
  EXPECT_EQ(options.truncate, 200u);
  command.before = 1;
  command.full = true;
  command.truncate = 50;
  options = session_view_options(command);
  EXPECT_EQ(options.ctx_before, 1u);
  EXPECT_EQ(options.ctx_after, 5u);
  EXPECT_EQ(options.truncate, 0u);
}

TEST(SafeOutput, ResultAndMessageLoseControls) {
  SearchResult result;
  result.hit.content = "a\x1b[2Jb\nc";
  result.hit.uuid = "u\x07";
  result.hit.technologies = {"t\x1b"};
  result.hit.session_id = "s\x1b";  // shown only through the escaping link writer
  result.context = {result.hit};
  const SearchResult safe = terminal_safe_result(result);
  EXPECT_EQ(safe.hit.content, "a\uFFFD[2Jb\nc");
  EXPECT_EQ(safe.context[0].content, "a\uFFFD[2Jb\nc");
  EXPECT_EQ(safe.hit.uuid, "u\uFFFD");
  EXPECT_EQ(safe.hit.technologies[0], "t\uFFFD");
  EXPECT_EQ(safe.hit.session_id, "s\x1b");

  ConversationMessage message;
  message.content = "x\x9b" "y";
  message.code_languages = {"\x1b"};
  const ConversationMessage shown = terminal_safe_message(message);
  EXPECT_EQ(shown.content, "x\uFFFDy");
  EXPECT_EQ(shown.code_languages[0], "\uFFFD");
}

TEST(Ranked, SectionsAndSessionIds) {
  const std::unordered_map<std::string, std::uint32_t> counts{{"b", 2}, {"a", 2}, {"c", 5}, {"d", 1}};
  EXPECT_EQ(ranked_section("T:", counts, 3, "", true), "T:\n   c (5)\n   a (2)\n   b (2)\n\n");
  EXPECT_EQ(ranked_section("T:", counts, 0, " x", false), "T:\n");
  EXPECT_EQ(ranked_section("T:", {}, 3, "", true), "");
  EXPECT_EQ(ranked_section("P:", {{"p\x1b", 1}}, 3, " conversations", false), "P:\n   p\uFFFD (1 conversations)\n");
  EXPECT_EQ(short_session_id("123456789012"), "123456789012");
  EXPECT_EQ(short_session_id("c47b9e2d-1f6a-4d83-a5c0-3e8f7b2d9a16"), "c47b9e2d-1f6…");
}

TEST(Summary, RequestCollapsesWhiteSpace) {
  std::vector<ConversationMessage> messages(2);
  messages[0].message_type = MessageType::User;
  messages[0].content = "  fix\n\n    this\tnow  ";
  messages[1].message_type = MessageType::Assistant;
  messages[1].content = "done";
  EXPECT_EQ(summary_request(messages),
            "Summarize this conversation concisely. Include: topic, key decisions, outcome.\n\nUser: fix this now\nAI: done\n");
  EXPECT_EQ(summary_request({}), "Summarize this conversation concisely. Include: topic, key decisions, outcome.\n\n");
}

TEST(Summary, ExitStatusText) {
  EXPECT_EQ(exit_status_text(2 << 8), "exit status: 2");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
}

TEST(Summary, JailBaseFollowsRuntimeDir) {
  {
    threadseek::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(summary_jail_base(), std::filesystem::path("/run/user/7"));
  }
  {
    threadseek::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/\xff");
    EXPECT_EQ(summary_jail_base(), std::filesystem::temp_directory_path());
  }
  threadseek::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(summary_jail_base(), std::filesystem::temp_directory_path());
}

TEST(RunChild, InputFolderSignalsAndStatus) {
  const threadseek::testing::TempDir temp("run-child");
  const std::filesystem::path& dir = temp.path();
  // As in the program: SIGPIPE ignored (writes fail with EPIPE instead), and
  // here a signal blocked too; the child must get neither.
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const std::string out = (dir / "out").native();
  // The child reads its input, reports its folder and whether SIGPIPE is at its default.
  auto status = run_child("sh",
                          {"sh", "-c", "cat >\"$1\"; pwd >>\"$1\"; grep -E '^Sig(Ign|Blk)' /proc/self/status >>\"$1\"; exit 3",
                           "sh", out},
                          dir, std::string("hello\n"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(exit_status_text(*status), "exit status: 3");
  std::ifstream in(out);
  std::string input, folder, ignored, blocked;
  std::getline(in, input);
  std::getline(in, folder);
  std::getline(in, blocked);
  std::getline(in, ignored);
  EXPECT_EQ(input, "hello");
  EXPECT_EQ(std::filesystem::path(folder), std::filesystem::canonical(dir));
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // SIGPIPE is signal 13: bit 12 of the ignored mask stays clear.
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t"));
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << 12), 0u);

  auto missing = run_child("threadseek-no-such-program", {"threadseek-no-such-program"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A child that quits without reading: the write error comes back after it was reaped.
  auto quit = run_child("true", {"true"}, std::nullopt, std::string(1 << 20, 'x'));
  if (!quit) {
    EXPECT_EQ(quit.error().message(), "Broken pipe (os error 32)");
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
}

}  // namespace
}  // namespace threadseek::cli
