/*
 * Turns the process's arguments into a typed command record, and holds the one table of commands
 * and options that the parser works from. Control runs from parse_args to try_parse, which builds
 * the definition, parses against it and lets fill copy the matched strings into the record for the
 * chosen subcommand. The link between the table and fill is the argument id, a plain string the
 * compiler does not check: an id changed in one place must be changed in the other. The parser has
 * already checked values and filled in defaults by then, so the conversion helpers dereference
 * without testing again.
 */
#include "threadseek/cli/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "sorbix/common/try.h"
#include "threadseek/cli/startup.h"
#include "threadseek/base/file_io.h"

namespace threadseek::cli {

namespace {

// Positionals made here are required, so fill may read their values without checking that they are
// present.
Arg positional(std::string id, std::string value_name, std::string help, ValueKind kind = ValueKind::Text,
               std::vector<std::string> choices = {}) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.kind = kind;
  a.choices = std::move(choices);
  a.positional = true;
  a.required = true;
  return a;
}

// An option with a value; `long_name` empty for the short-only ones.
Arg option(std::string id, std::string long_name, char short_name, std::string value_name, ValueKind kind,
           std::optional<std::string> default_value, std::string help, ArgAction action = ArgAction::Set,
           std::vector<std::string> choices = {}) {
  // `required` stays false: an option left out either takes its default or is simply missing from
  // the matches.
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.default_value = std::move(default_value);
  a.help = std::move(help);
  a.action = action;
  a.choices = std::move(choices);
  return a;
}

// Long name and value name both come from the id, so "project" gives "--project <PROJECT>". Both
// are built before the id is moved into the call. Only ASCII letters change case.
Arg text(std::string id, std::string help) {
  std::string name = id;
  std::string value_name;
  for (char c : id) value_name.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  return option(std::move(id), std::move(name), 0, std::move(value_name), ValueKind::Text, std::nullopt,
                std::move(help));
}

// A long-only switch. It leaves a count rather than a value, which is why fill tests `count(...) >
// 0` for it.
Arg switch_arg(std::string id, std::string help) {
  return flag_arg(std::move(id), 0, ArgAction::SetTrue, std::move(help));
}

Command make_command(std::string name, std::string about, std::vector<Arg> args = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// `choice` converts a position in a list into the enumerator with that number, so names used with
// it must stand in enumerator order: "fish" is at index 2 in kShellNames, and Shell::Fish is 2.
// Reordering one side alone silently selects the wrong value.
const std::vector<std::string> kSortNames = {"relevance", "date-desc", "date-asc"};
const std::vector<std::string> kIncludeNames = {"thinking", "tools"};
const std::vector<std::string> kShellNames = {"bash", "elvish", "fish", "powershell", "zsh"};

constexpr auto U = ValueKind::Unsigned;

// The argument must be required or have a default, since its value is dereferenced unchecked. The
// parser accepts only listed names, so the final return of enumerator 0 is just a fallback.
template <class E>
E choice(const Matches& m, std::string_view id, const std::vector<std::string>& names) {
  const std::string_view v = *m.value(id);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v) return static_cast<E>(i);
  }
  return static_cast<E>(0);
}

// For options with a default only: both dereferences rely on a value being there and on the parser
// having accepted it as a number. An option without a default goes through optional_number.
std::uint64_t number(const Matches& m, std::string_view id) { return *parse_unsigned(*m.value(id)); }

// Keeps "not given" apart from an explicit 0, so "-B 0" is not mistaken for a missing -B.
std::optional<std::uint64_t> optional_number(const Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  return parse_unsigned(*v);
}

// Copies the text out of the view, because the record outlives the matches, which end with
// try_parse.
std::optional<std::string> optional_text(const Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// `m` holds the matches of the subcommand's own level, not the top one. A subcommand added to the
// definition needs a branch here too, or it falls through to the last line and becomes McpCommand.
CliCommand fill(const std::string& name, const Matches& m) {
  if (name == "index") {
    IndexCommand c;
    if (m.subcommand == "status") c.action = IndexAction::Status;
    if (m.subcommand == "rebuild") c.action = IndexAction::Rebuild;
    if (m.subcommand == "vacuum") c.action = IndexAction::Vacuum;
    return c;
  }
  if (name == "search") {
    SearchCommand c;
    c.query = *m.value("query");
    c.project = optional_text(m, "project");
    c.session = optional_text(m, "session");
    c.limit = number(m, "limit");
    c.context = number(m, "context");
    c.ctx_before = optional_number(m, "ctx_before");
    c.ctx_after = optional_number(m, "ctx_after");
    c.exclude_project = m.all("exclude_project");
    c.exclude_pattern = m.all("exclude_pattern");
    c.sort = choice<SortOrder>(m, "sort", kSortNames);
    c.after = optional_text(m, "after");
    c.before = optional_text(m, "before");
    // The parser lets through only the two listed names, so whatever is not "tools" is "thinking".
    // Repeated values are kept in the order given.
    for (const std::string& v : m.all("include")) c.include.push_back(v == "tools" ? IncludeKind::Tools : IncludeKind::Thinking);
    c.truncate = number(m, "truncate");
    return c;
  }
  if (name == "topics") return TopicsCommand{optional_text(m, "project"), number(m, "limit")};
  if (name == "stats") return StatsCommand{optional_text(m, "project")};
  if (name == "session") {
    SessionCommand c;
    c.session_id = *m.value("session_id");
    c.full = m.count("full") > 0;
    c.center = optional_text(m, "center");
    c.context = number(m, "context");
    c.before = optional_number(m, "before");
    c.after = optional_number(m, "after");
    c.truncate = number(m, "truncate");
    c.offset = number(m, "offset");
    c.limit = number(m, "limit");
    return c;
  }
  if (name == "summary") return SummaryCommand{std::string(*m.value("session_id"))};
  // The definition makes a subcommand mandatory for "cache", so Info here stands for an explicit
  // "info".
  if (name == "cache") return CacheCommand{m.subcommand == "clear" ? CacheAction::Clear : CacheAction::Info};
  if (name == "completions") return CompletionsCommand{choice<Shell>(m, "shell", kShellNames)};
  if (name == "install") return InstallCommand{m.count("project") > 0};
  return McpCommand{};
}

}  // namespace

Command Cli::definition() {
  Command root = make_command("threadseek", "Search Tovran Code conversations and run MCP server");
  root.version = std::string(THREADSEEK_VERSION);
  root.args.push_back(
      flag_arg("verbose", 'v', ArgAction::Count, "Verbosity level (-v for WARN, -vv for INFO, -vvv for DEBUG)"));

  Command index = make_command("index", "Index management");
  // No subcommand is required here, so a bare "index" parses and leaves the action absent.
  index.subcommands = {make_command("status", "Show index status and statistics (default)"),
                       make_command("rebuild", "Force full rebuild of the index"),
                       make_command("vacuum", "Clean up deleted entries from index")};
  root.subcommands.push_back(std::move(index));

  // -B and -A use the ids ctx_before and ctx_after because "before" and "after" belong to the date
  // options of this command. The default strings given here decide the parsed result: fill
  // overwrites the initial values in SearchCommand, so the two should be kept equal.
  root.subcommands.push_back(make_command(
      "search", "Search conversations (auto-indexes if needed)",
      {
          positional("query", "QUERY", "Search query"),
          text("project", "Filter by project"),
          text("session", "Filter by session ID (prefix match)"),
          option("limit", "limit", 0, "LIMIT", U, "10", "Results limit"),
          option("context", "", 'C', "CONTEXT", U, "2", "Context lines before and after match (like grep -C)"),
          option("ctx_before", "", 'B', "CTX_BEFORE", U, std::nullopt, "Context lines before match (like grep -B)"),
          option("ctx_after", "", 'A', "CTX_AFTER", U, std::nullopt, "Context lines after match (like grep -A)"),
          option("exclude_project", "exclude-project", 0, "EXCLUDE_PROJECT", ValueKind::Text, std::nullopt,
                 "Exclude projects by name", ArgAction::Append),
          option("exclude_pattern", "exclude-pattern", 0, "EXCLUDE_PATTERN", ValueKind::Text, std::nullopt,
                 "Exclude results matching regex patterns", ArgAction::Append),
          option("sort", "sort", 0, "SORT", ValueKind::Choice, "relevance", "Sort order", ArgAction::Set, kSortNames),
          text("after", "Results after date (YYYY-MM-DD or ISO 8601)"),
          text("before", "Results before date (YYYY-MM-DD or ISO 8601)"),
          option("include", "include", 0, "INCLUDE", ValueKind::Choice, std::nullopt, "Include extra content types",
                 ArgAction::Append, kIncludeNames),
          option("truncate", "truncate", 0, "TRUNCATE", U, "300", "Characters shown per message (0 = full content)"),
      }));
  root.subcommands.push_back(make_command("topics", "Show technology topics and their usage across conversations",
                                     {text("project", "Filter by project"),
                                      option("limit", "limit", 0, "LIMIT", U, "20", "Results limit")}));
  root.subcommands.push_back(
      make_command("stats", "Show detailed cache and conversation statistics", {text("project", "Filter by project")}));
  // Without date options here, -B and -A can take the plain ids "before" and "after". They have no
  // default, so that leaving them out can be told from giving a number.
  root.subcommands.push_back(make_command(
      "session", "View specific session conversations",
      {
          positional("session_id", "SESSION_ID", "Session ID to view"),
          switch_arg("full", "Show full content (not just snippets)"),
          text("center", "Center on a message UUID (prefix match)"),
          option("context", "", 'C', "CONTEXT", U, "5", "Context messages before and after center (like grep -C)"),
          option("before", "", 'B', "BEFORE", U, std::nullopt, "Context messages before center (like grep -B)"),
          option("after", "", 'A', "AFTER", U, std::nullopt, "Context messages after center (like grep -A)"),
          option("truncate", "truncate", 0, "TRUNCATE", U, "200", "Characters shown per message (0 = full content)"),
          option("offset", "offset", 0, "OFFSET", U, "0", "Skip this many messages before displaying"),
          option("limit", "limit", 0, "LIMIT", U, "0", "Messages shown (0 = all)"),
      }));
  root.subcommands.push_back(make_command("summary", "Summarize a session using Tovran (runs in jailed empty dir)",
                                     {positional("session_id", "SESSION_ID", "Session ID to summarize")}));
  Command cache = make_command("cache", "Cache management");
  cache.subcommands = {make_command("info", "Show cache statistics"), make_command("clear", "Clear cache and rebuild")};
  cache.subcommand_required = true;
  root.subcommands.push_back(std::move(cache));
  root.subcommands.push_back(make_command(
      "completions", "Generate shell completions",
      {positional("shell", "SHELL", "Shell to generate completions for", ValueKind::Choice, kShellNames)}));
  root.subcommands.push_back(make_command("mcp", "Run as MCP server"));
  root.subcommands.push_back(
      make_command("install", "Register with Tovran MCP", {switch_arg("project", "Use project scope instead of user scope")}));

  // Must come after the last subcommand is added: it extends the tree as it stands, and a command
  // appended later would lack its help option.
  complete_definition(root);
  return root;
}

// Neither prints nor ends the process; a help request comes back through the error side just as a
// usage error does.
std::expected<Cli, ParseExit> Cli::try_parse(std::span<const std::string> args) {
  const Command root = definition();
  SORBIX_ASSIGN_OR_RETURN(const Matches matches, parse(root, args));
  Cli cli;
  // Capped before narrowing: 256 occurrences would otherwise wrap to 0, the quietest level.
  cli.verbose = static_cast<std::uint8_t>(std::min<std::uint64_t>(matches.count("verbose"), 255));
  // With no subcommand named, `command` stays empty and `sub` is not touched.
  if (!matches.subcommand.empty()) cli.command = fill(matches.subcommand, *matches.sub);
  return cli;
}

// Returns only for a successful parse; each path after that ends the process.
Cli Cli::parse_args(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto cli = try_parse(args);
  if (cli) return std::move(*cli);
  const ParseExit& exit = cli.error();
  // A failed write to standard error is ignored, as there is nowhere left to report it, and the
  // usage status still stands.
  if (!exit.to_stdout) {
    (void)write_all(STDERR_FILENO, exit.text);
    std::exit(exit.status);
  }
  // Help and version are results like any other: a closed pipe ends quietly,
  // any other failed write is an error.
  print_stdout(exit.text);
  // print_stdout keeps a write failure instead of returning it, so it has to be asked for before
  // exiting. Otherwise "--help" sent to a full disk would end with status 0.
  if (auto written = stdout_outcome(); !written) {
    (void)write_all(STDERR_FILENO, error_report(written.error()));
    std::exit(1);
  }
  std::exit(exit.status);
}

}  // namespace threadseek::cli
