// The command line: accepted and refused argument lists, help and version
// texts, and the completion scripts checked by the real shells.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threadseek/cli/cli.h"
#include "threadseek/cli/completions.h"

namespace threadseek::cli {
namespace {

// The parser expects the program's own path as the first word, so it is put in front here. Usage
// texts show only its last part, threadseek.
std::expected<Cli, ParseExit> parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/threadseek");
  return Cli::try_parse(words);
}

// A refused list fails the test with the parser's text as the message, but a default Cli still
// comes back, so the calling test goes on to its other checks.
Cli accepted(std::vector<std::string> words) {
  auto cli = parse_words(words);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
  return cli ? std::move(*cli) : Cli{};
}

// Parses the words and takes the command out as type T. A missing command or one of another type
// is recorded as a failure.
template <class T>
T command_of(std::vector<std::string> words) {
  Cli cli = accepted(std::move(words));
  EXPECT_TRUE(cli.command.has_value());
  EXPECT_TRUE(cli.command && std::holds_alternative<T>(*cli.command));
  // The type is tested again because the expectations above do not stop the function; without it
  // std::get would throw on another type.
  return cli.command && std::holds_alternative<T>(*cli.command) ? std::get<T>(*cli.command) : T{};
}

TEST(CommandLine, NoCommandOrOnlyVerboseRunsTheServer) {
  EXPECT_FALSE(accepted({}).command.has_value());
  // Verbosity is a count over both spellings: -vv adds two and --verbose one, which makes 3.
  Cli cli = accepted({"-vv", "--verbose"});
  EXPECT_EQ(cli.verbose, 3);
  EXPECT_FALSE(cli.command.has_value());
  // Naming mcp gives a command value, while giving no command leaves the optional empty, so code
  // that starts the server has to handle both forms.
  EXPECT_TRUE(std::holds_alternative<McpCommand>(*accepted({"mcp"}).command));
  // The flag counts before the subcommand; the table of refused lists below has -v after search as
  // an error.
  EXPECT_EQ(accepted({"-v", "-v", "search", "x"}).verbose, 2);
}

TEST(CommandLine, SearchDefaultsAndValues) {
  SearchCommand s = command_of<SearchCommand>({"search", "docker compose"});
  EXPECT_EQ(s.query, "docker compose");
  EXPECT_EQ(s.limit, 10u);
  EXPECT_EQ(s.context, 2u);
  // Without -B and -A these stay empty instead of taking the value of `context`, so a given value
  // can be told from a missing one.
  EXPECT_FALSE(s.ctx_before.has_value());
  EXPECT_FALSE(s.ctx_after.has_value());
  EXPECT_TRUE(s.exclude_project.empty());
  EXPECT_EQ(s.sort, SortOrder::Relevance);
  EXPECT_EQ(s.truncate, 300u);

  // One call mixes the accepted spellings: a value as the next word (-B 3), attached (-C7), after
  // an equals sign (-A=0, --truncate=0), and a number with a plus sign (+5 is read as 5).
  s = command_of<SearchCommand>({"search", "q", "-B", "3", "--limit", "+5", "--exclude-project", "a",
                                 "--exclude-project=b", "--include", "thinking", "--include", "tools", "--sort",
                                 "date-desc", "-C7", "-A=0", "--truncate=0", "--after", "2024-05-01", "--project",
                                 "p", "--session", "s", "--exclude-pattern", "^tmp"});
  EXPECT_EQ(s.ctx_before, 3u);
  // An explicit 0 is kept as a present value, and the -C7 given before it does not replace it.
  EXPECT_EQ(s.ctx_after, 0u);
  EXPECT_EQ(s.context, 7u);
  EXPECT_EQ(s.limit, 5u);
  // List options may be repeated and keep the order given, in either spelling. A single-value
  // option such as --limit is refused the second time.
  EXPECT_EQ(s.exclude_project, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.exclude_pattern, std::vector<std::string>{"^tmp"});
  EXPECT_EQ(s.include, (std::vector<IncludeKind>{IncludeKind::Thinking, IncludeKind::Tools}));
  EXPECT_EQ(s.sort, SortOrder::DateDesc);
  EXPECT_EQ(s.truncate, 0u);
  EXPECT_EQ(s.after, "2024-05-01");
  EXPECT_EQ(s.project, "p");
  EXPECT_EQ(s.session, "s");
  // After a bare -- the next word is the query even though it starts with a dash.
  EXPECT_EQ(command_of<SearchCommand>({"search", "--", "-x"}).query, "-x");
  // This is the largest unsigned 64-bit value, so the limit must not pass through a signed or
  // narrower type. The refused table holds a 21-digit number that is too large.
  EXPECT_EQ(command_of<SearchCommand>({"search", "q", "--limit", "18446744073709551615"}).limit,
            18446744073709551615u);
}

TEST(CommandLine, OtherCommands) {
  // The index command is valid without an action and leaves it empty, unlike cache, which has its
  // own test for that case.
  EXPECT_FALSE(command_of<IndexCommand>({"index"}).action.has_value());
  EXPECT_EQ(command_of<IndexCommand>({"index", "status"}).action, IndexAction::Status);
  EXPECT_EQ(command_of<IndexCommand>({"index", "rebuild"}).action, IndexAction::Rebuild);
  EXPECT_EQ(command_of<IndexCommand>({"index", "vacuum"}).action, IndexAction::Vacuum);
  EXPECT_EQ(command_of<CacheCommand>({"cache", "info"}).action, CacheAction::Info);
  EXPECT_EQ(command_of<CacheCommand>({"cache", "clear"}).action, CacheAction::Clear);
  EXPECT_EQ(command_of<CompletionsCommand>({"completions", "powershell"}).shell, Shell::PowerShell);
  EXPECT_EQ(command_of<CompletionsCommand>({"completions", "elvish"}).shell, Shell::Elvish);
  EXPECT_FALSE(command_of<InstallCommand>({"install"}).project);
  EXPECT_TRUE(command_of<InstallCommand>({"install", "--project"}).project);
  EXPECT_EQ(command_of<SummaryCommand>({"summary", "abc"}).session_id, "abc");
  TopicsCommand t = command_of<TopicsCommand>({"topics"});
  EXPECT_EQ(t.limit, 20u);
  EXPECT_FALSE(t.project.has_value());
  EXPECT_EQ(command_of<StatsCommand>({"stats", "--project", "x"}).project, "x");

  // The session command has its own defaults: 5 for context and 200 for truncation, where search
  // has 2 and 300.
  SessionCommand s = command_of<SessionCommand>({"session", "id1"});
  EXPECT_EQ(s.session_id, "id1");
  EXPECT_EQ(s.context, 5u);
  EXPECT_EQ(s.truncate, 200u);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.limit, 0u);
  EXPECT_FALSE(s.full);
  // The three optionals are tested together: one of them holding a value is enough to fail the
  // check.
  EXPECT_FALSE(s.center || s.before || s.after);
  // Here -B and -A fill `before` and `after`, and -C stays separate in `context`, as the different
  // values 1, 2 and 9 show.
  s = command_of<SessionCommand>({"session", "id1", "--full", "--truncate", "50", "--center", "ab", "-B", "1", "-A",
                                  "2", "--offset", "3", "--limit", "4", "-C", "9"});
  EXPECT_TRUE(s.full);
  EXPECT_EQ(s.truncate, 50u);
  EXPECT_EQ(s.center, "ab");
  EXPECT_EQ(s.before, 1u);
  EXPECT_EQ(s.after, 2u);
  EXPECT_EQ(s.offset, 3u);
  EXPECT_EQ(s.limit, 4u);
  EXPECT_EQ(s.context, 9u);
}

// Each refused list must give the exact first line of its error, the usage status, output not
// meant for stdout, and the same closing hint about --help.
TEST(CommandLine, RefusedWithTheParsersTextAndStatus) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;  // of the error text
  };
  // Close pairs mark the borders between rules. With --limit=-5 the value reaches the number
  // parser and fails on its digits, while in --limit -5 the second word is taken for an option, so
  // the value counts as missing. Choice values must match exactly: Date-desc and date_desc are
  // both refused. The last entry holds the byte 0xFF, which cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {{"search"}, "error: the following required arguments were not provided:"},
      {{"search", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"search", "q", "--limit", "0x10"}, "error: invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string"},
      {{"search", "q", "--limit=-5"}, "error: invalid value '-5' for '--limit <LIMIT>': invalid digit found in string"},
      {{"search", "q", "--limit", "-5"}, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
      {{"search", "q", "--limit", "abc"}, "error: invalid value 'abc' for '--limit <LIMIT>': invalid digit found in string"},
      {{"search", "q", "--limit", "1.5"}, "error: invalid value '1.5' for '--limit <LIMIT>': invalid digit found in string"},
      {{"search", "q", "--limit", ""}, "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
      {{"search", "q", "--limit", "123456789012345678901"},
       "error: invalid value '123456789012345678901' for '--limit <LIMIT>': number too large to fit in target type"},
      {{"search", "q", "-C", " 5"}, "error: invalid value ' 5' for '-C <CONTEXT>': invalid digit found in string"},
      {{"search", "q", "--limit", "1", "--limit", "2"}, "error: the argument '--limit <LIMIT>' cannot be used multiple times"},
      {{"search", "q", "--sort", "date_desc"}, "error: invalid value 'date_desc' for '--sort <SORT>'"},
      {{"search", "q", "--sort", "Date-desc"}, "error: invalid value 'Date-desc' for '--sort <SORT>'"},
      {{"search", "q", "--include", "current_session"}, "error: invalid value 'current_session' for '--include <INCLUDE>'"},
      {{"search", "q", "--ctx-before", "1"}, "error: unexpected argument '--ctx-before' found"},
      {{"search", "q", "-v"}, "error: unexpected argument '-v' found"},
      {{"search", "q", "-V"}, "error: unexpected argument '-V' found"},
      {{"search", "q", "--limit"}, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
      {{"session", "x", "--full", "--full"}, "error: the argument '--full' cannot be used multiple times"},
      {{"install", "--project=yes"}, "error: unexpected value 'yes' for '--project' found; no more were expected"},
      {{"completions", "pwsh"}, "error: invalid value 'pwsh' for '<SHELL>'"},
      {{"completions", "PowerShell"}, "error: invalid value 'PowerShell' for '<SHELL>'"},
      {{"completions"}, "error: the following required arguments were not provided:"},
      {{"nope"}, "error: unrecognized subcommand 'nope'"},
      {{"index", "status", "x"}, "error: unexpected argument 'x' found"},
      {{"index", "compact"}, "error: unrecognized subcommand 'compact'"},
      {{"search", "q\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const Case& c : cases) {
    // All cases run in one test body, so the last word is added to failure messages to tell them
    // apart.
    SCOPED_TRACE(c.words.empty() ? "" : c.words.back());
    auto cli = parse_words(c.words);
    // Stops the whole test, because reading error() from a result that holds a value is not
    // allowed.
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, kUsageStatus);
    EXPECT_FALSE(cli.error().to_stdout);
    // Cuts the text at its first newline. If there is none, find gives npos and the whole text is
    // compared.
    EXPECT_EQ(cli.error().text.substr(0, cli.error().text.find('\n')), c.first_line);
    EXPECT_TRUE(cli.error().text.ends_with("\n\nFor more information, try '--help'.\n")) << cli.error().text;
  }
  // The table checks only the first and last lines, so one full text is compared here to fix the
  // layout between them: the missing argument, the usage line and the blank lines.
  auto missing = parse_words({"search"});
  EXPECT_EQ(missing.error().text,
            "error: the following required arguments were not provided:\n  <QUERY>\n\n"
            "Usage: threadseek search [OPTIONS] <QUERY>\n\nFor more information, try '--help'.\n");
  // The possible values stand below the first line, where the table does not look.
  auto sort = parse_words({"search", "q", "--sort", "x"});
  EXPECT_NE(sort.error().text.find("[possible values: relevance, date-desc, date-asc]"), std::string::npos);
}

// The text is ordinary help without the "For more information" ending, so this case cannot join
// the table above. Unlike a requested --help it has the usage status and does not go to stdout.
TEST(CommandLine, CacheWithoutActionPrintsItsHelpAsAnError) {
  auto cli = parse_words({"cache"});
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().status, kUsageStatus);
  EXPECT_FALSE(cli.error().to_stdout);
  EXPECT_EQ(cli.error().text,
            "Cache management\n\n"
            "Usage: threadseek cache <COMMAND>\n\n"
            "Commands:\n"
            "  info   Show cache statistics\n"
            "  clear  Clear cache and rebuild\n"
            "  help   Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "  -h, --help  Print help\n");
}

TEST(CommandLine, HelpAndVersion) {
  // Help and version also come back on the error side of the result, because parsing yields no
  // command to run. Status 0 and `to_stdout` set them apart from real errors.
  auto version = parse_words({"--version"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_TRUE(version.error().to_stdout);
  EXPECT_EQ(version.error().text, "threadseek 1.7.0\n");
  EXPECT_EQ(parse_words({"-V"}).error().text, "threadseek 1.7.0\n");

  // Compared as a whole, so a new command, a reworded description or a changed column width needs
  // an edit here too.
  const std::string root_help =
      "Search Tovran Code conversations and run MCP server\n\n"
      "Usage: threadseek [OPTIONS] [COMMAND]\n\n"
      "Commands:\n"
      "  index        Index management\n"
      "  search       Search conversations (auto-indexes if needed)\n"
      "  topics       Show technology topics and their usage across conversations\n"
      "  stats        Show detailed cache and conversation statistics\n"
      "  session      View specific session conversations\n"
      "  summary      Summarize a session using Tovran (runs in jailed empty dir)\n"
      "  cache        Cache management\n"
      "  completions  Generate shell completions\n"
      "  mcp          Run as MCP server\n"
      "  install      Register with Tovran MCP\n"
      "  help         Print this message or the help of the given subcommand(s)\n\n"
      "Options:\n"
      "  -v, --verbose...  Verbosity level (-v for WARN, -vv for INFO, -vvv for DEBUG)\n"
      "  -h, --help        Print help\n"
      "  -V, --version     Print version\n";
  // Four ways to ask give the same text, also with another flag in front. The first list names its
  // type because the element type of the outer braces is deduced from it; the bare inner braces
  // have none.
  for (std::vector<std::string> words : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"-v", "-h"}}) {
    auto help = parse_words(words);
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().status, 0);
    EXPECT_TRUE(help.error().to_stdout);
    EXPECT_EQ(help.error().text, root_help);
  }

  // The descriptions line up behind the longest option, --exclude-project, so a longer option name
  // would shift every line.
  const std::string search_help =
      "Search conversations (auto-indexes if needed)\n\n"
      "Usage: threadseek search [OPTIONS] <QUERY>\n\n"
      "Arguments:\n"
      "  <QUERY>  Search query\n\n"
      "Options:\n"
      "      --project <PROJECT>                  Filter by project\n"
      "      --session <SESSION>                  Filter by session ID (prefix match)\n"
      "      --limit <LIMIT>                      Results limit [default: 10]\n"
      "  -C <CONTEXT>                             Context lines before and after match (like grep -C) [default: 2]\n"
      "  -B <CTX_BEFORE>                          Context lines before match (like grep -B)\n"
      "  -A <CTX_AFTER>                           Context lines after match (like grep -A)\n"
      "      --exclude-project <EXCLUDE_PROJECT>  Exclude projects by name\n"
      "      --exclude-pattern <EXCLUDE_PATTERN>  Exclude results matching regex patterns\n"
      "      --sort <SORT>                        Sort order [default: relevance] [possible values: relevance, "
      "date-desc, date-asc]\n"
      "      --after <AFTER>                      Results after date (YYYY-MM-DD or ISO 8601)\n"
      "      --before <BEFORE>                    Results before date (YYYY-MM-DD or ISO 8601)\n"
      "      --include <INCLUDE>                  Include extra content types [possible values: thinking, tools]\n"
      "      --truncate <TRUNCATE>                Characters shown per message (0 = full content) [default: 300]\n"
      "  -h, --help                               Print help\n";
  EXPECT_EQ(parse_words({"search", "--help"}).error().text, search_help);
  EXPECT_EQ(parse_words({"help", "search"}).error().text, search_help);
  // The help word also works inside a command group and then describes that group's own
  // subcommand.
  EXPECT_EQ(parse_words({"index", "help", "rebuild"}).error().text,
            "Force full rebuild of the index\n\nUsage: threadseek index rebuild\n\nOptions:\n  -h, --help  Print help\n");
  // Asking for help on an unknown command is a usage error, not a help text with status 0.
  EXPECT_EQ(parse_words({"help", "nope"}).error().status, kUsageStatus);

  // Usage texts show the name the program was started by.
  auto renamed = Cli::try_parse(std::vector<std::string>{"./bin/ts", "search"});
  EXPECT_NE(renamed.error().text.find("Usage: ts search [OPTIONS] <QUERY>"), std::string::npos);
}

// Runs `shell args... file` on the script; its exit status, or -1 when the
// shell is not installed.
int check_script(const std::string& script, std::vector<std::string> command) {
  // The shell's own lookup answers through its exit status alone; what it prints is thrown away.
  const std::string found = "command -v " + command[0] + " >/dev/null 2>&1";
  if (std::system(found.c_str()) != 0) return -1;
  // mkstemp writes the unique letters over the six X, so the name must be a writable array and not
  // a pointer to a literal.
  char name[] = "/tmp/threadseek-completion-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  // The whole script has to be in the file, and the file closed, before the shell reads it. A
  // short write is recorded as a failure.
  EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
  std::string line;
  // The parts are joined with spaces and without quoting, so they must be plain words. For bash
  // and -n the line becomes: bash -n, the file name, then 2>&1.
  for (const std::string& part : command) line += part + " ";
  line += name;
  line += " 2>&1";
  const int status = std::system(line.c_str());
  ::unlink(name);
  // std::system returns a wait status, not an exit code, so exit 7 has to be unpacked to 7. An end
  // that is not a normal exit becomes 128, which callers see as a failure. Exit codes are never
  // negative, so -1 stays free for a missing shell.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(Completions, ScriptsNameTheProgramAndEveryCommandAndPassTheShells) {
  struct Case {
    Shell shell;
    std::vector<std::string> checker;  // empty: no checker
  };
  // The flags make each shell parse the script without running it. Shells with an empty checker
  // get only the text search below.
  const std::vector<Case> cases = {
      {Shell::Bash, {"bash", "-n"}},
      {Shell::Zsh, {"zsh", "-n"}},
      {Shell::Fish, {"fish", "--no-execute"}},
      {Shell::Elvish, {}},
      {Shell::PowerShell, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shell));
    // The scripts are generated from the parser's own definition, so a command added there should
    // appear in them without a second list.
    const std::string script = generate_completions(c.shell, Cli::definition(), "threadseek");
    EXPECT_NE(script.find("threadseek"), std::string::npos);
    for (const char* word : {"index", "search", "topics", "stats", "session", "summary", "cache", "completions",
                             "mcp", "install", "rebuild", "vacuum", "clear", "--exclude-project", "date-desc",
                             "powershell"}) {
      std::string needle = word;
      // Fish scripts declare a long option with -l and no dashes, so --exclude-project is looked
      // for as "-l exclude-project".
      if (c.shell == Shell::Fish && needle.starts_with("--")) needle = "-l " + needle.substr(2);
      // Option values are completed by the three shells with a checker only.
      if (c.checker.empty() && needle == "date-desc") continue;
      EXPECT_NE(script.find(needle), std::string::npos) << word;
    }
    if (!c.checker.empty()) {
      const int status = check_script(script, c.checker);
      // A shell missing on this machine is logged and does not fail the test.
      if (status == -1) {
        GTEST_LOG_(INFO) << c.checker[0] << " is not installed; its check is skipped";
      } else {
        EXPECT_EQ(status, 0) << script;
      }
    }
  }
  // Bash: the completion really answers for a subcommand's options.
  const std::string bash = generate_completions(Shell::Bash, Cli::definition(), "threadseek");
  // Sets the variables bash would set on a Tab press, calls the completion function and compares
  // its answers. COMP_CWORD counts from 0, so 3 is the word --so, which must give only --sort. The
  // letter d must give date-desc and date-asc in that order, without relevance, and ca only cache.
  // Each probe has its own exit code, 7, 8 or 9, so the status tells which one failed.
  const std::string probe = bash +
                            "\nCOMP_WORDS=(threadseek search q --so); COMP_CWORD=3; _threadseek; "
                            "[ \"${COMPREPLY[*]}\" = \"--sort\" ] || exit 7\n"
                            "COMP_WORDS=(threadseek search q --sort d); COMP_CWORD=4; _threadseek; "
                            "[ \"${COMPREPLY[*]}\" = \"date-desc date-asc\" ] || exit 8\n"
                            "COMP_WORDS=(threadseek ca); COMP_CWORD=1; _threadseek; "
                            "[ \"${COMPREPLY[*]}\" = \"cache\" ] || exit 9\n";
  // Run without -n this time, because the probes must execute and not just parse.
  EXPECT_EQ(check_script(probe, {"bash"}), 0);
}

}  // namespace
}  // namespace threadseek::cli
