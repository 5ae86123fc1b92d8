// The pieces of the reading commands that decide what is printed or sent:
// argument resolution, labels, ranked lists, the summary request, the
// platform's exit status text and the child runner.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "threadseek/cli/commands.h"
#include "threadseek/cli/search_commands.h"
#include "threadseek/index/lock.h"
#include "threadseek/cli/stats.h"
#include "threadseek/cli/summary.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek::cli {
namespace {

// Each side takes its own value when one is given and the shared context otherwise. The label sees
// just the two resolved numbers: context 2 with before 1 gives "-B 1 -A 2", while context 3 with
// after 3 gives "-C 3" because both sides end up equal.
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
  // A repeated kind sets the same flag twice, and the tools flag stays down.
  command.include = {IncludeKind::Thinking, IncludeKind::Thinking};
  auto args = search_command_args(command);
  ASSERT_TRUE(args);
  // A bare date means midnight UTC: 1709596800 is 2024-03-05T00:00:00Z.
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

  // 2^64 - 1 divides by three exactly, so max / 3 is the largest limit whose triple fits in 64
  // bits; tripling one more would wrap round to 2. Zero is refused as well.
  for (std::uint64_t limit : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max() / 3 + 1}) {
    SearchCommand limited;
    limited.limit = limit;
    EXPECT_FALSE(search_command_args(limited)) << limit;
  }
  // The query is unset here as in the loop above, so those refusals come from the limit alone.
  SearchCommand largest;
  largest.limit = std::numeric_limits<std::uint64_t>::max() / 3;
  EXPECT_TRUE(search_command_args(largest));
}

// What a command writes on standard output and standard error, each in a
// file of its own for the command's length.
class CapturedOutput {
 public:
  // The duplicates of descriptors 1 and 2 must be taken before dup2 replaces them, or there would
  // be nothing to put back. Redirection is at descriptor level: text still held in a stdio buffer
  // reaches the file only if it is flushed before restore().
  explicit CapturedOutput(const std::filesystem::path& folder)
      : out_path_(folder / "out"), err_path_(folder / "err"), saved_out_(::dup(1)), saved_err_(::dup(2)) {
    // Truncation lets a second capture in the same folder start empty, so the text of an earlier
    // run is not read as part of a later one.
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
  }
  // Covers the early return of a failed ASSERT, which would otherwise leave the rest of the test
  // program writing to the files.
  ~CapturedOutput() { restore(); }
  void restore() {
    // The tests call restore() themselves and the destructor calls it again. The -1 marks the work
    // as done, so the second call cannot close descriptor numbers that have since been reused.
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string out() const { return read(out_path_); }
  std::string err() const { return read(err_path_); }

 private:
  std::filesystem::path out_path_, err_path_;
  int saved_out_, saved_err_;
};

// A search right after a change runs while its pass saves the cache of
// indexed files. A save that fails (its temporary file cannot be made) is a
// failed pass as any other: the warning, then the results from the index on
// disk, which holds the commit; the cache file stays as it was and the lock
// is given back.
TEST(SearchCommand, ASaveThatFailsIsAFailedPassBeforeTheResults) {
  testing::TempHome home(testing::HomeLogs::Sample);
  SearchCommand search;
  search.query = "zebracorn";
  {
    CapturedOutput captured(home.path());
    // The first run matches nothing, so the hit found later can only come from the line appended
    // below.
    ASSERT_TRUE(run_command(0, search));
    captured.restore();
    EXPECT_EQ(captured.out(), "No results found.\n");
  }
  const std::string cache_before = CapturedOutput::read(home.cache() / "cache-metadata.json");
  const std::filesystem::path grown = home.logs() / "-home-dev-shop-api" / "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl";
  {
    std::ofstream out(grown, std::ios::app);
    out << R"({"type":"user","sessionId":"8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41","uuid":"8a3e6d10-9999-4000-8000-000000000001",)"
        << R"("timestamp":"2026-11-20T15:10:00Z","cwd":"/home/dev/shop-api","message":{"role":"user","content":"zebracorn question"}})"
        << "\n";
  }
  // Moves the modified time clear of the one the first run saw, even if the append fell within the
  // same clock tick.
  std::filesystem::last_write_time(grown, std::filesystem::last_write_time(grown) + std::chrono::seconds(5));
  // A directory under the temporary name, which carries this process's id, keeps a file from being
  // opened there for writing. Unlike permission bits, it also stops a test run as root.
  const std::filesystem::path blocker = home.cache() / ("cache-metadata.json." + std::to_string(::getpid()) + ".tmp");
  std::filesystem::create_directory(blocker);
  CapturedOutput captured(home.path());
  const auto searched = run_command(0, search);
  // Restored before the checks, so that their failure messages reach the real output and not the
  // captured file.
  captured.restore();
  ASSERT_TRUE(searched) << searched.error().chain_text();
  EXPECT_NE(captured.err().find("Warning: the index could not be updated: "), std::string::npos) << captured.err();
  EXPECT_NE(captured.err().find("Results come from the index as it was.\n"), std::string::npos) << captured.err();
  // rfind from position 0 is a prefix test: the results must open standard output, with the
  // warning kept apart on standard error.
  EXPECT_EQ(captured.out().rfind("Found 1 results (-C 2):\n\n", 0), 0u) << captured.out();
  EXPECT_NE(captured.out().find("zebracorn question"), std::string::npos) << captured.out();
  EXPECT_EQ(CapturedOutput::read(home.cache() / "cache-metadata.json"), cache_before);
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive));
}

// The sides are independent: giving before alone leaves after at its default of 5. A full view is
// expressed as truncate 0, and it wins over the explicit 50.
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

// Each control character becomes one U+FFFD, while the newline stays. Of an escape sequence only
// the ESC byte is replaced, so "[2J" remains as harmless text.
TEST(SafeOutput, ResultAndMessageLoseControls) {
  SearchResult result;
  result.hit.content = "a\x1b[2Jb\nc";
  result.hit.uuid = "u\x07";
  result.hit.technologies = {"t\x1b"};
  result.hit.session_id = "s\x1b";  // shown only through the escaping link writer
  // The context holds its own copy of the hit, which has to be cleaned separately.
  result.context = {result.hit};
  const SearchResult safe = terminal_safe_result(result);
  EXPECT_EQ(safe.hit.content, "a\uFFFD[2Jb\nc");
  EXPECT_EQ(safe.context[0].content, "a\uFFFD[2Jb\nc");
  EXPECT_EQ(safe.hit.uuid, "u\uFFFD");
  EXPECT_EQ(safe.hit.technologies[0], "t\uFFFD");
  EXPECT_EQ(safe.hit.session_id, "s\x1b");

  ConversationMessage message;
  // A lone 0x9b is the eight-bit form of ESC [ and is not valid UTF-8 by itself.
  message.content = "x\x9b" "y";
  message.code_languages = {"\x1b"};
  const ConversationMessage shown = terminal_safe_message(message);
  EXPECT_EQ(shown.content, "x\uFFFDy");
  EXPECT_EQ(shown.code_languages[0], "\uFFFD");
}

// Entries go by falling count, then by name, since the map's own order is unspecified: c with 5
// comes first, a precedes b at 2 each, and the cap of 3 drops d. The last argument adds the
// closing blank line.
TEST(Ranked, SectionsAndSessionIds) {
  const std::unordered_map<std::string, std::uint32_t> counts{{"b", 2}, {"a", 2}, {"c", 5}, {"d", 1}};
  EXPECT_EQ(ranked_section("T:", counts, 3, "", true), "T:\n   c (5)\n   a (2)\n   b (2)\n\n");
  // A cap of zero still prints the heading, whereas empty counts print nothing at all.
  EXPECT_EQ(ranked_section("T:", counts, 0, " x", false), "T:\n");
  EXPECT_EQ(ranked_section("T:", {}, 3, "", true), "");
  EXPECT_EQ(ranked_section("P:", {{"p\x1b", 1}}, 3, " conversations", false), "P:\n   p\uFFFD (1 conversations)\n");
  // Twelve characters are kept whole; a longer id is cut to its first twelve plus an ellipsis.
  EXPECT_EQ(short_session_id("123456789012"), "123456789012");
  EXPECT_EQ(short_session_id("c47b9e2d-1f6a-4d83-a5c0-3e8f7b2d9a16"), "c47b9e2d-1f6…");
}

// Runs of white space become one space and the ends are trimmed, so each message takes exactly one
// line behind its speaker's label.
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

// These are raw wait statuses: the exit code sits in the second byte, hence 2 << 8, and a
// terminating signal in the low seven bits, hence the bare SIGKILL.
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
    // A value that is not valid UTF-8 is treated like an unset one.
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
  // Ignored signals and the blocked mask both survive exec, so the child starts with them at their
  // defaults only if run_child resets them.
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
  // Lines come in the order the script wrote them; /proc lists SigBlk before SigIgn. The masks are
  // those of grep, inherited from the shell.
  std::getline(in, input);
  std::getline(in, folder);
  std::getline(in, blocked);
  std::getline(in, ignored);
  EXPECT_EQ(input, "hello");
  // The shell may report the folder with symbolic links resolved, so the expected path is resolved
  // too.
  EXPECT_EQ(std::filesystem::path(folder), std::filesystem::canonical(dir));
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // SIGPIPE is signal 13: bit 12 of the ignored mask stays clear.
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t"));
  // The prefix is eight characters long. Only the SIGPIPE bit is tested, as the test's own parent
  // may have left other signals ignored.
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << 12), 0u);

  // A program that cannot be started is an error of run_child itself, not an exit status such as a
  // shell's 127.
  auto missing = run_child("threadseek-no-such-program", {"threadseek-no-such-program"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A child that quits without reading more input than a pipe holds: the
  // broken pipe is no error, the child's own status says how it went.
  const struct {
    const char* script;
    const char* status;
  } quitters[] = {{"exit 0", "exit status: 0"}, {"exit 3", "exit status: 3"}};
  for (const auto& quitter : quitters) {
    SCOPED_TRACE(quitter.script);
    // One mebibyte exceeds the usual 64 KiB pipe, so the write cannot finish unless the child
    // reads.
    auto quit = run_child("sh", {"sh", "-c", quitter.script}, std::nullopt, std::string(1 << 20, 'x'));
    ASSERT_TRUE(quit) << quit.error().message();
    EXPECT_EQ(exit_status_text(*quit), quitter.status);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
}

}  // namespace
}  // namespace threadseek::cli
