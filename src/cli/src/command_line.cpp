/*
 * Turns a tree of command definitions and a list of argument words into matches, or into a ready
 * exit holding a status and the text to show. complete_definition must run on the tree before
 * parse, because the parser knows help and version only through the entries it adds. The parser
 * then walks the words level by level: a subcommand word opens a nested level that consumes
 * everything after it, and each level is checked for missing arguments and given its defaults once
 * its words are used up. Help screens and error messages are built from the same definitions, so
 * they follow the tree without separate texts. Nothing here prints or ends the process.
 */
#include "threadseek/cli/command_line.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "threadseek/base/text.h"

namespace threadseek::cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// How error messages name an argument. The long name wins over the short one, so an option with
// both appears as "--name <VALUE>".
std::string arg_display(const Arg& arg) {
  if (arg.positional) return fmt::format("<{}>", arg.value_name);
  std::string out = arg.long_name.empty() ? fmt::format("-{}", arg.short_name) : fmt::format("--{}", arg.long_name);
  if (arg.takes_value()) out += fmt::format(" <{}>", arg.value_name);
  return out;
}

// These two are answered by the parser itself and do not count as options in the usage line: a
// command that has only --help shows no "[OPTIONS]".
bool is_parser_arg(const Arg& arg) { return arg.action == ArgAction::Help || arg.action == ArgAction::Version; }

std::string usage_line(const Command& cmd, std::string_view command_path) {
  std::string out(command_path);
  const bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(),
                                       [](const Arg& a) { return !a.positional && !is_parser_arg(a); });
  if (has_options) out += " [OPTIONS]";
  for (const Arg& a : cmd.args) {
    if (a.positional) out += a.required ? fmt::format(" <{}>", a.value_name) : fmt::format(" [{}]", a.value_name);
  }
  // A help command accepts a whole chain of names, hence the dots, and is tested first because it
  // can have subcommands of its own.
  if (cmd.is_help) {
    out += " [COMMAND]...";
  } else if (!cmd.subcommands.empty()) {
    out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

std::string option_left(const Arg& a) {
  std::string left;
  // Angle brackets are used here even for an optional argument; only the usage line tells the two
  // apart with square ones.
  if (a.positional) return fmt::format("<{}>", a.value_name);
  if (a.short_name != 0 && !a.long_name.empty()) {
    left = fmt::format("-{}, --{}", a.short_name, a.long_name);
  } else if (a.short_name != 0) {
    left = fmt::format("-{}", a.short_name);
  } else {
    // The four spaces stand in for "-x, ", so long names line up whether or not an option has a
    // short form.
    left = fmt::format("    --{}", a.long_name);
  }
  if (a.action == ArgAction::Count) left += "...";
  if (a.takes_value()) left += fmt::format(" <{}>", a.value_name);
  return left;
}

std::string option_right(const Arg& a) {
  std::string right = a.help;
  if (a.default_value && a.action != ArgAction::SetTrue) right += fmt::format(" [default: {}]", *a.default_value);
  if (!a.choices.empty()) {
    right += " [possible values: ";
    for (std::size_t i = 0; i < a.choices.size(); ++i) {
      if (i > 0) right += ", ";
      right += a.choices[i];
    }
    right += "]";
  }
  return right;
}

std::string render_help(const Command& cmd, std::string_view command_path) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(cmd, command_path) + "\n";
  if (!cmd.subcommands.empty()) {
    std::size_t width = 0;
    for (const Command& s : cmd.subcommands) width = std::max(width, s.name.size());
    out += "\nCommands:\n";
    for (const Command& s : cmd.subcommands) out += fmt::format("  {:<{}}  {}\n", s.name, width, s.about);
  }
  // Arguments, then options, each section aligned on its own.
  for (const bool positional : {true, false}) {
    std::size_t width = 0;
    for (const Arg& a : cmd.args) {
      if (a.positional == positional) width = std::max(width, option_left(a).size());
    }
    // The left column is never empty for an existing argument, so a width of zero means the
    // section has no entries and its heading is left out.
    if (width == 0) continue;
    out += positional ? "\nArguments:\n" : "\nOptions:\n";
    for (const Arg& a : cmd.args) {
      if (a.positional == positional) out += fmt::format("  {:<{}}  {}\n", option_left(a), width, option_right(a));
    }
  }
  return out;
}

// The final field is false here and for a missing subcommand, and true where help or the version
// was asked for.
ParseExit usage_error(const Command& cmd, std::string_view command_path, std::string_view message) {
  return ParseExit{kUsageStatus,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                               usage_line(cmd, command_path)),
                   false};
}

// Copies only names and descriptions, two levels deep. The copies carry no arguments, and every
// one is marked as a help entry.
Command help_command(const std::vector<Command>& siblings) {
  Command help;
  help.name = "help";
  help.about = std::string(kHelpAbout);
  help.is_help = true;
  for (const Command& s : siblings) {
    Command entry;
    entry.name = s.name;
    entry.about = s.about;
    entry.is_help = true;
    for (const Command& inner : s.subcommands) {
      Command leaf;
      leaf.name = inner.name;
      leaf.about = inner.about;
      leaf.is_help = true;
      entry.subcommands.push_back(std::move(leaf));
    }
    help.subcommands.push_back(std::move(entry));
  }
  return help;
}

// Children are completed first and the help command is added last, so it gets no flags of its own
// and is not listed inside itself. Run this once per tree: a second pass would append the same
// entries again.
void complete_command(Command& cmd, bool root) {
  for (Command& s : cmd.subcommands) complete_command(s, false);
  cmd.args.push_back(flag_arg("help", 'h', ArgAction::Help, "Print help"));
  if (root) cmd.args.push_back(flag_arg("version", 'V', ArgAction::Version, "Print version"));
  if (!cmd.subcommands.empty()) cmd.subcommands.push_back(help_command(cmd.subcommands));
}

// Keeps a reference to the tree and a view of the words, so both must outlive the parser.
class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> args, std::string program)
      : root_(root), args_(args), program_(std::move(program)) {}

  std::expected<Matches, ParseExit> run() {
    Matches m;
    // Parsing starts at word 1 because word 0 is the program name; an empty list simply skips the
    // loop. In the level functions an empty optional means success, and a filled one ends the
    // whole parse.
    if (auto exit = level(root_, program_, 1, m)) return std::unexpected(std::move(*exit));
    return m;
  }

 private:
  // The position is passed by value: a nested level reads to the end of the words, so its caller
  // never needs to know where it stopped.
  std::optional<ParseExit> level(const Command& cmd, const std::string& path, std::size_t pos, Matches& m) {
    std::size_t next_positional = 0;
    std::vector<const Arg*> positionals;
    for (const Arg& a : cmd.args) {
      if (a.positional) positionals.push_back(&a);
    }
    bool only_positional = false;
    for (; pos < args_.size(); ++pos) {
      const std::string& word = args_[pos];
      if (!is_valid_utf8(word)) return usage_error(cmd, path, "invalid UTF-8 was detected in one or more arguments");
      // Only the first "--" is a separator. After it, words are neither options nor subcommands,
      // and a second "--" is an ordinary positional value.
      if (!only_positional && word == "--") {
        only_positional = true;
        continue;
      }
      if (!only_positional && word.size() > 2 && word.starts_with("--")) {
        const std::size_t eq = word.find('=');
        // For "--limit=5" the '=' is at index 7, so the name is the 5 characters after the dashes,
        // "limit". With no '=' the rest of the word is the name.
        const std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Arg* arg = find_long(cmd, name);
        if (!arg) return usage_error(cmd, path, fmt::format("unexpected argument '{}' found", word));
        std::optional<std::string> inline_value;
        // "--name=" yields an empty value that is still present, so the next word is not taken in
        // its place.
        if (eq != std::string::npos) inline_value = word.substr(eq + 1);
        if (auto exit = take(cmd, path, *arg, std::move(inline_value), pos, m)) return exit;
        continue;
      }
      // A lone "-" does not count as an option and goes on to be read as a plain word.
      if (!only_positional && word.size() > 1 && word[0] == '-') {
        // Short flags may be bundled, and the first one that takes a value claims the rest. If n
        // takes a value and v does not, "-vvn5" counts v twice and gives n "5"; "-n=5" gives the
        // same value.
        for (std::size_t i = 1; i < word.size(); ++i) {
          const Arg* arg = find_short(cmd, word[i]);
          if (!arg) {
            return usage_error(cmd, path, fmt::format("unexpected argument '-{}' found", word.substr(i, 1)));
          }
          if (arg->takes_value()) {
            std::string rest = word.substr(i + 1);
            if (rest.starts_with('=')) rest.erase(0, 1);
            std::optional<std::string> inline_value;
            // The test looks at the word, not at the trimmed rest: "-n=" supplies an empty value,
            // while a bare "-n" supplies none and lets take() read the next word.
            if (i + 1 < word.size()) inline_value = std::move(rest);
            if (auto exit = take(cmd, path, *arg, std::move(inline_value), pos, m)) return exit;
            break;
          }
          if (auto exit = take(cmd, path, *arg, std::nullopt, pos, m)) return exit;
        }
        continue;
      }
      if (!cmd.subcommands.empty() && !only_positional) {
        const Command* sub = cmd.find_subcommand(word);
        if (!sub) return usage_error(cmd, path, fmt::format("unrecognized subcommand '{}'", word));
        if (sub->is_help) return help_request(cmd, path, pos + 1);
        m.subcommand = sub->name;
        m.sub = std::make_unique<Matches>();
        // The nested level finishes before this one is checked, so a help request or an error
        // below is reported ahead of an argument missing here.
        if (auto exit = level(*sub, path + " " + sub->name, pos + 1, *m.sub)) return exit;
        return finish(cmd, path, positionals, next_positional, m);
      }
      if (next_positional >= positionals.size()) {
        return usage_error(cmd, path, fmt::format("unexpected argument '{}' found", word));
      }
      const Arg& arg = *positionals[next_positional++];
      // Checked before it is stored, so the matches hold no value that its argument would refuse.
      if (auto bad = check_value(arg, word)) return usage_error(cmd, path, *bad);
      m.values[arg.id].push_back(word);
    }
    return finish(cmd, path, positionals, next_positional, m);
  }

  // Positionals fill in declared order, so those from index `given` onward are exactly the ones
  // without a word.
  std::optional<ParseExit> finish(const Command& cmd, const std::string& path,
                                  const std::vector<const Arg*>& positionals, std::size_t given, Matches& m) {
    std::string missing;
    for (std::size_t i = given; i < positionals.size(); ++i) {
      if (positionals[i]->required) missing += fmt::format("\n  <{}>", positionals[i]->value_name);
    }
    if (!missing.empty()) {
      return usage_error(cmd, path, "the following required arguments were not provided:" + missing);
    }
    if (cmd.subcommand_required && m.subcommand.empty()) {
      // A missing subcommand gets the full help text, but with the usage error status.
      return ParseExit{kUsageStatus, render_help(cmd, path), false};
    }
    // Defaults come last on purpose: set earlier, they would make the first real use of a
    // single-value option look like a repeat. Afterwards a default cannot be told from a given
    // value.
    for (const Arg& a : cmd.args) {
      if (a.takes_value() && a.default_value && !m.values.contains(a.id)) m.values[a.id].push_back(*a.default_value);
    }
    return std::nullopt;
  }

  // "help [COMMAND]...": the help of the named command below `cmd`.
  std::optional<ParseExit> help_request(const Command& cmd, std::string path, std::size_t pos) {
    const Command* target = &cmd;
    for (; pos < args_.size(); ++pos) {
      const Command* sub = target->find_subcommand(args_[pos]);
      // Every remaining word must name a subcommand, options included, and help entries are
      // refused, so "help help" is an error. The usage shown is that of the deepest command found
      // so far.
      if (!sub || sub->is_help) return usage_error(*target, path, fmt::format("unrecognized subcommand '{}'", args_[pos]));
      target = sub;
      path += " " + sub->name;
    }
    return ParseExit{0, render_help(*target, path), true};
  }

  // Applies one option. `pos` is a reference because a value may be taken from the next word; the
  // caller's loop then steps past it.
  std::optional<ParseExit> take(const Command& cmd, const std::string& path, const Arg& arg,
                                std::optional<std::string> inline_value, std::size_t& pos, Matches& m) {
    switch (arg.action) {
      case ArgAction::Help:
        return ParseExit{0, render_help(cmd, path), true};
      case ArgAction::Version:
        return ParseExit{0, fmt::format("{} {}\n", cmd.name, cmd.version), true};
      case ArgAction::SetTrue:
      case ArgAction::Count: {
        if (inline_value) {
          return usage_error(cmd, path,
                             fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                                         arg_display(arg)));
        }
        std::uint64_t& n = m.counts[arg.id];
        if (arg.action == ArgAction::SetTrue && n > 0) {
          return usage_error(cmd, path, fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
        }
        // Stops at the maximum rather than wrapping round to zero.
        if (n < std::numeric_limits<std::uint64_t>::max()) ++n;
        return std::nullopt;
      }
      case ArgAction::Set:
      case ArgAction::Append:
        break;
    }
    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else if (pos + 1 < args_.size() && !(args_[pos + 1].starts_with('-') && args_[pos + 1] != "-")) {
      value = args_[++pos];
    } else {
      return usage_error(cmd, path, fmt::format("a value is required for '{}' but none was supplied", arg_display(arg)));
    }
    // A value from the next word has not been through the check in level(), which saw only the
    // option word.
    if (!is_valid_utf8(value)) return usage_error(cmd, path, "invalid UTF-8 was detected in one or more arguments");
    // Append options skip this test and gather their values in the order given.
    if (arg.action == ArgAction::Set && m.values.contains(arg.id)) {
      return usage_error(cmd, path, fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
    }
    if (auto bad = check_value(arg, value)) return usage_error(cmd, path, *bad);
    m.values[arg.id].push_back(std::move(value));
    return std::nullopt;
  }

  // Returns the error text, or nothing when the value is acceptable.
  static std::optional<std::string> check_value(const Arg& arg, std::string_view value) {
    switch (arg.kind) {
      case ValueKind::Text:
        return std::nullopt;
      case ValueKind::Unsigned: {
        if (parse_unsigned(value)) return std::nullopt;
        // parse_unsigned() does not say why it failed, so the cause is worked out here: all digits
        // yet refused means overflow, as with "18446744073709551616", while "12a" or a lone "+"
        // keeps the invalid digit message.
        std::string_view why = "invalid digit found in string";
        std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
        if (value.empty()) {
          why = "cannot parse integer from empty string";
        } else if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          why = "number too large to fit in target type";
        }
        return fmt::format("invalid value '{}' for '{}': {}", value, arg_display(arg), why);
      }
      case ValueKind::Choice: {
        if (std::find(arg.choices.begin(), arg.choices.end(), value) != arg.choices.end()) return std::nullopt;
        std::string list;
        for (std::size_t i = 0; i < arg.choices.size(); ++i) {
          if (i > 0) list += ", ";
          list += arg.choices[i];
        }
        return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value, arg_display(arg), list);
      }
    }
    return std::nullopt;
  }

  static const Arg* find_long(const Command& cmd, std::string_view name) {
    for (const Arg& a : cmd.args) {
      // The empty-name test makes "--=x" an unknown argument instead of a match for an option that
      // has only a short name.
      if (!a.positional && !a.long_name.empty() && a.long_name == name) return &a;
    }
    return nullptr;
  }

  static const Arg* find_short(const Command& cmd, char c) {
    for (const Arg& a : cmd.args) {
      if (!a.positional && a.short_name != 0 && a.short_name == c) return &a;
    }
    return nullptr;
  }

  const Command& root_;
  std::span<const std::string> args_;
  std::string program_;
};

// Takes the part after the last '/', so "/usr/bin/tool" gives "tool". The root's name is used when
// there is no first word, nothing follows the slash, or the text is not valid UTF-8.
std::string program_name(std::span<const std::string> args, const Command& root) {
  if (args.empty()) return root.name;
  std::string_view path = args[0];
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty() || !is_valid_utf8(path)) return root.name;
  return std::string(path);
}

}  // namespace

// Matches whole names only. The pointer leads into `subcommands` and must not be kept across a
// change to that vector.
const Command* Command::find_subcommand(std::string_view wanted) const noexcept {
  for (const Command& s : subcommands) {
    if (s.name == wanted) return &s;
  }
  return nullptr;
}

Arg flag_arg(std::string id, char short_name, ArgAction action, std::string help) {
  Arg a;
  // Copied before `id` is moved from on the next line; swapping the two would leave the long name
  // without its text.
  a.long_name = id;
  a.id = std::move(id);
  a.short_name = short_name;
  a.action = action;
  a.help = std::move(help);
  return a;
}

void complete_definition(Command& root) { complete_command(root, true); }

// The last value wins when there are several. The view points into these matches, so it must not
// outlive them.
std::optional<std::string_view> Matches::value(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Matches::all(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// Zero stands for a flag that was not given.
std::uint64_t Matches::count(std::string_view id) const {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> args) {
  return Parser(root, args, program_name(args, root)).run();
}

// Accepts decimal digits with at most one leading '+'; empty text, a lone '+', other characters
// and numbers beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit 5 passes and gives exactly the maximum; for 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace threadseek::cli
