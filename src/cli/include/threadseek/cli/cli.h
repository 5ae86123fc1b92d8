#pragma once
// The program's command line: its one definition (the top-level command, its
// "-v" counter and the ten subcommands with every argument, value name,
// default and help text) and the record a parsed command line becomes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "threadseek/cli/command_line.h"
#include "threadseek/views/search_result.h"

namespace threadseek::cli {

enum class IndexAction : std::uint8_t { Status, Rebuild, Vacuum };
enum class CacheAction : std::uint8_t { Info, Clear };
enum class IncludeKind : std::uint8_t { Thinking, Tools };
enum class Shell : std::uint8_t { Bash, Elvish, Fish, PowerShell, Zsh };

struct IndexCommand {
  std::optional<IndexAction> action;  // absent: status
};

struct SearchCommand {
  std::string query;
  std::optional<std::string> project;
  std::optional<std::string> session;
  std::uint64_t limit = 10;
  std::uint64_t context = 2;
  std::optional<std::uint64_t> ctx_before;
  std::optional<std::uint64_t> ctx_after;
  std::vector<std::string> exclude_project;
  std::vector<std::string> exclude_pattern;
  SortOrder sort = SortOrder::Relevance;
  std::optional<std::string> after;
  std::optional<std::string> before;
  std::vector<IncludeKind> include;
  std::uint64_t truncate = 300;
};

struct TopicsCommand {
  std::optional<std::string> project;
  std::uint64_t limit = 20;
};

struct StatsCommand {
  std::optional<std::string> project;
};

struct SessionCommand {
  std::string session_id;
  bool full = false;
  std::optional<std::string> center;
  std::uint64_t context = 5;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;
  std::uint64_t truncate = 200;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

struct SummaryCommand {
  std::string session_id;
};

struct CacheCommand {
  CacheAction action = CacheAction::Info;
};

struct CompletionsCommand {
  Shell shell = Shell::Bash;
};

struct McpCommand {};

struct InstallCommand {
  bool project = false;
};

using CliCommand = std::variant<IndexCommand, SearchCommand, TopicsCommand, StatsCommand, SessionCommand,
                                SummaryCommand, CacheCommand, CompletionsCommand, McpCommand, InstallCommand>;

struct Cli {
  std::uint8_t verbose = 0;           // how many times -v was given
  std::optional<CliCommand> command;  // absent: the MCP server

  // The whole definition, completed the way the parser completes it (help and
  // version options, help subcommands). Built afresh on each call.
  static Command definition();

  // Parses `args` (argument zero included): the record, or what the parser
  // prints and the status it ends with.
  static std::expected<Cli, ParseExit> try_parse(std::span<const std::string> args);

  // Parses the process's arguments; prints the parser's text and ends the
  // process for help, version and usage errors.
  static Cli parse_args(int argc, char** argv);
};

}  // namespace threadseek::cli
