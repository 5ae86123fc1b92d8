#pragma once
// A small command-line parser driven by one declarative definition: a tree
// of commands, each with its arguments and subcommands. The same definition
// gives the parser, the help and usage texts, and the shell completion
// scripts, so they can never disagree.
//
// Rules the parser applies:
// - long options "--name value" and "--name=value"; short options "-C 5",
//   "-C5", "-C=5"; switches and counters written together ("-vvv");
//   "--" makes every later word a positional value;
// - an option's value may not begin with "-" (unless written "--name=-x"):
//   a following option word means the value is missing;
// - options belong to the command they are declared on: a parent's option
//   after a subcommand's name is an unexpected argument;
// - a value that does not convert ("0x10" or "-5" for a number, a name
//   outside a list), an option given twice when it takes one value, a
//   missing required argument or subcommand, and an unknown word are usage
//   errors: the text goes to standard error and the status is kUsageStatus;
// - "-h"/"--help" on any command, the "help" subcommand of commands that
//   have subcommands, and "-V"/"--version" on the top-level command print to
//   standard output with status 0.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace threadseek::cli {

inline constexpr int kUsageStatus = 2;

enum class ValueKind : std::uint8_t {
  Text,      // any UTF-8 text
  Unsigned,  // decimal digits, an optional leading "+", at most 2^64 - 1
  Choice,    // one of `choices`, exactly as written
};

enum class ArgAction : std::uint8_t {
  Set,      // one value, given at most once
  Append,   // one value per occurrence, kept in order
  SetTrue,  // a switch without value
  Count,    // each occurrence adds one
  Help,     // prints the command's help
  Version,  // prints the program's version
};

struct Arg {
  std::string id;
  std::string long_name;      // without "--"; empty when none
  char short_name = 0;        // 0 when none
  std::string value_name;     // shown as <VALUE_NAME>
  ValueKind kind = ValueKind::Text;
  std::vector<std::string> choices;
  std::optional<std::string> default_value;
  ArgAction action = ArgAction::Set;
  bool positional = false;
  bool required = false;
  std::string help;

  bool takes_value() const noexcept { return action == ArgAction::Set || action == ArgAction::Append; }
};

struct Command {
  std::string name;
  std::string about;
  std::string version;  // the top-level command only
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool is_help = false;  // the added "help" subcommand

  const Command* find_subcommand(std::string_view name) const noexcept;
};

// An option without a value (a switch, a counter, help or version) whose
// long name is its id, with a short name unless `short_name` is 0.
Arg flag_arg(std::string id, char short_name, ArgAction action, std::string help);

// Adds what the parser itself offers: "-h"/"--help" to every command,
// "-V"/"--version" to the top-level one, and a "help" subcommand (whose own
// subcommands name the siblings) to each command that has subcommands.
// Parsing and the completion scripts use the completed definition.
void complete_definition(Command& root);

// What a parse found on one command level.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // by argument id, in order given
  std::map<std::string, std::uint64_t, std::less<>> counts;             // switches and counters
  std::string subcommand;                                               // empty: none
  std::unique_ptr<Matches> sub;

  std::optional<std::string_view> value(std::string_view id) const;
  std::vector<std::string> all(std::string_view id) const;
  std::uint64_t count(std::string_view id) const;
};

// The parser's answer when it does not give matches: the text to print, where
// to print it and the process's status.
struct ParseExit {
  int status = 0;
  std::string text;
  bool to_stdout = false;
};

// Parses `args` (argument zero is the program path; its file name is the name
// shown in usage texts) against a completed definition. Defaults are filled in.
std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> args);

// Reads an unsigned value as the parser does; none when it does not convert.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept;

}  // namespace threadseek::cli
