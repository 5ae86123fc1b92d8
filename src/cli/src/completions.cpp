/*
 * Builds the tab-completion script of a command tree as plain text, in the language of one of five
 * shells. The entry point renames the root of its own copy of the tree to the program name, then
 * picks the writer for the shell. Bash, fish, elvish and PowerShell flatten the tree with walk and
 * loop over the nodes; zsh recurses instead, writing functions that call each other. Apart from
 * zsh, the scripts follow one scheme at run time: the words typed so far are reduced to a command
 * path, and that path selects the candidates.
 */
#include "threadseek/cli/completions.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace threadseek::cli {

namespace {

// Texts are put together with fmt::format rather than "literal" + string:
// g++ 12 at -O3 reports a false -Wrestrict for the latter.

// Every command of the tree with its path of names, parents first.
struct Node {
  // Borrowed from the tree given to walk, so the nodes are usable only while that tree lives and
  // its subcommand lists stay unchanged.
  const Command* command;
  std::vector<std::string> path;  // the program name first
};

// Appends c before its subcommands and goes down depth first. A root "tool" with "index" and
// "search" gives the paths {tool}, {tool, index}, {tool, search}.
void walk(const Command& c, std::vector<std::string> path, std::vector<Node>& out) {
  out.push_back({&c, path});
  for (const Command& s : c.subcommands) {
    // Each child extends its own copy; pushing onto the shared path would leave one sibling's name
    // in the path of the next.
    std::vector<std::string> p = path;
    p.push_back(s.name);
    walk(s, std::move(p), out);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so one part comes back bare and an empty
    // list gives an empty text.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Texts inside single quotes for sh-like shells and PowerShell.
std::string sh_single(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted text cannot hold a quote in sh, so this closes the text, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Doubles each quote, so it's becomes 'it''s'. Elvish reads single quotes by the same rule, and
// its writer uses this function too.
std::string ps_single(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// zsh _arguments specs hold the help inside [ ]: brackets, colons and
// backslashes are escaped.
std::string zsh_help(std::string_view text) {
  // The result has no quotes around it: callers place it inside a single-quoted spec. That is why
  // a quote in the text is closed and reopened here, while [a:b] becomes \[a\:b\].
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out.push_back('\\');
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Lists the options as they are typed, the short form before the long one. A zero short_name or an
// empty long_name means that form does not exist, and positionals are left to the caller.
std::vector<std::string> option_words(const Command& c) {
  std::vector<std::string> words;
  for (const Arg& a : c.args) {
    if (a.positional) continue;
    if (a.short_name != 0) words.push_back(fmt::format("-{}", a.short_name));
    if (!a.long_name.empty()) words.push_back(fmt::format("--{}", a.long_name));
  }
  return words;
}

// The script works in two steps: a loop folds the typed words into cmd, then a case on cmd offers
// the words of that command. Both steps must spell the path alike, with "__" between the names.
std::string bash(const Command& root) {
  std::vector<Node> nodes;
  walk(root, {root.name}, nodes);
  const std::string fn = fmt::format("_{}", root.name);
  std::string out;
  out += fmt::format("{}() {{\n", fn);
  out += "    local i cur prev opts cmd\n";
  out += "    COMPREPLY=()\n";
  out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += fmt::format("    cmd=\"{}\"\n", root.name);
  out += "    opts=\"\"\n\n";
  // The slice skips the program name and stops before the word under the cursor, so a half-typed
  // word is not taken for a subcommand.
  out += "    for i in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n";
  out += "        case \"${cmd},${i}\" in\n";
  for (const Node& n : nodes) {
    for (const Command& s : n.command->subcommands) {
      // For path {tool} and subcommand search this writes the arm "tool,search)", which sets cmd
      // to "tool__search". Words that match no arm, such as option values, leave cmd as it is.
      out += fmt::format("            {},{})\n                cmd=\"{}__{}\"\n                ;;\n", join(n.path, "__"),
                         s.name, join(n.path, "__"), s.name);
    }
  }
  out += "            *)\n                ;;\n        esac\n    done\n\n";
  out += "    case \"${cmd}\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> words = option_words(*n.command);
    for (const Arg& a : n.command->args) {
      // Choices are joined by spaces because compgen -W splits its list into words again; without
      // choices the value name stands in as a placeholder such as <QUERY>.
      if (a.positional) words.push_back(a.choices.empty() ? fmt::format("<{}>", a.value_name) : join(a.choices, " "));
    }
    for (const Command& s : n.command->subcommands) words.push_back(s.name);
    out += fmt::format("        {})\n", join(n.path, "__"));
    out += fmt::format("            opts=\"{}\"\n", join(words, " "));
    // The path length is the index of the first word after the command: 1 for the root, 2 for
    // "tool search". There, or after a dash, the command's own words are offered before the
    // previous word is looked at. Doubled braces come out of fmt as single ones.
    out += fmt::format("            if [[ ${{cur}} == -* || ${{COMP_CWORD}} -eq {} ]] ; then\n", n.path.size());
    out += "                COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n";
    out += "                return 0\n            fi\n";
    out += "            case \"${prev}\" in\n";
    for (const Arg& a : n.command->args) {
      // Flags get no arm, because the word after a flag is not its value.
      if (a.positional || !a.takes_value()) continue;
      std::vector<std::string> names;
      if (!a.long_name.empty()) names.push_back(fmt::format("--{}", a.long_name));
      if (a.short_name != 0) names.push_back(fmt::format("-{}", a.short_name));
      // Both spellings share one arm, for example "--limit|-l)".
      out += fmt::format("                {})\n", join(names, "|"));
      if (a.choices.empty()) {
        out += "                    COMPREPLY=($(compgen -f \"${cur}\"))\n";
      } else {
        out += fmt::format("                    COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\"))\n", join(a.choices, " "));
      }
      out += "                    return 0\n                    ;;\n";
    }
    out += "                *)\n                    COMPREPLY=()\n                    ;;\n            esac\n";
    // Reached only when the previous word was not an option with a value, since those arms return
    // first.
    out += "            COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n";
    out += "            return 0\n            ;;\n";
  }
  out += "    esac\n}\n\n";
  // The nosort option of complete exists from bash 4.4 on; older shells would reject it, so they
  // get the registration without it.
  out += "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || \"${BASH_VERSINFO[0]}\" -gt 4 ]]; then\n";
  out += fmt::format("    complete -F {} -o nosort -o bashdefault -o default {}\n", fn, root.name);
  out += "else\n";
  out += fmt::format("    complete -F {} -o bashdefault -o default {}\n", fn, root.name);
  out += "fi\n";
  return out;
}

// One _arguments entry a line. Options: "-C+[help]:NAME:action" and
// "--limit=[help]:NAME:action" when they take a value (in the same word or
// the next), "-h[help]" when they do not; a leading "*" lets an option
// repeat. Positionals: ":NAME -- help:action", "::..." when optional.
std::string zsh_arg_specs(const Command& c, std::string_view indent) {
  std::string out;
  for (const Arg& a : c.args) {
    const std::string help = zsh_help(a.help);
    // The action that completes the value: a fixed list such as "(asc desc)", or zsh's default
    // completion when there are no choices.
    const std::string values = a.choices.empty() ? std::string("_default") : fmt::format("({})", join(a.choices, " "));
    if (a.positional) {
      // Append is tested first, so a repeatable positional gets "*:" whether or not it is
      // required.
      const std::string_view arity = a.action == ArgAction::Append ? "*:" : a.required ? ":" : "::";
      out += fmt::format("{}'{}{} -- {}:{}' \\\n", indent, arity, zsh_help(a.value_name), help, values);
      continue;
    }
    const bool value = a.takes_value();
    const std::string action = value ? fmt::format(":{}:{}", zsh_help(a.value_name), values) : std::string();
    // Without the star, _arguments stops offering an option once it is on the line.
    const std::string_view repeat = (a.action == ArgAction::Append || a.action == ArgAction::Count) ? "*" : "";
    // An option with short name l, long name limit, value name N, help Max and no choices gives
    // two entries: '-l+[Max]:N:_default' and '--limit=[Max]:N:_default'.
    if (a.short_name != 0) {
      out += fmt::format("{}'{}-{}{}[{}]{}' \\\n", indent, repeat, a.short_name, value ? "+" : "", help, action);
    }
    if (!a.long_name.empty()) {
      out += fmt::format("{}'{}--{}{}[{}]{}' \\\n", indent, repeat, a.long_name, value ? "=" : "", help, action);
    }
  }
  return out;
}

// Appends the function of c, then the helper listing its subcommands, then the same for each
// subcommand. A function is named after its full path, as in _tool__search, and the parent's
// dispatch builds that name again, so both must change together.
void zsh_command(const Command& c, const std::vector<std::string>& path, std::string& out) {
  const std::string fn = fmt::format("_{}", join(path, "__"));
  out += fmt::format("{}() {{\n", fn);
  out += "    local curcontext=\"$curcontext\" state line\n";
  out += "    typeset -A opt_args\n";
  out += "    _arguments -s -S -C \\\n";
  out += zsh_arg_specs(c, "        ");
  if (!c.subcommands.empty()) {
    // The subcommand is the first positional word (optional where the
    // command runs alone); the words after it go to the subcommand's own
    // function.
    out += fmt::format("        '{}: :{}_commands' \\\n", c.subcommand_required ? "" : ":", fn);
    out += "        '*::: :->sub' \\\n";
  }
  // Ends the _arguments call, which runs over many lines: every entry before this one has to end
  // in a backslash.
  out += "        && return 0\n";
  if (!c.subcommands.empty()) {
    out += "    case $state in\n        (sub)\n";
    // "*:::" left only the words after the subcommand's name in `words`;
    // the subcommand's _arguments expects its own name first.
    out += "            words=($line[1] \"${words[@]}\")\n";
    // One word was put in front of the list, so the cursor's index moves up by one to stay on the
    // same word.
    out += "            (( CURRENT += 1 ))\n";
    // Replaces the last two fields of the context, so that styles can address the subcommand. For
    // path {tool} and the word search the new end is ":tool-command-search:".
    out += fmt::format("            curcontext=\"${{curcontext%:*:*}}:{}-command-$line[1]:\"\n", join(path, "-"));
    out += "            case $line[1] in\n";
    for (const Command& s : c.subcommands) {
      std::vector<std::string> p = path;
      p.push_back(s.name);
      out += fmt::format("                ({}) _{} ;;\n", s.name, join(p, "__"));
    }
    out += "            esac\n            ;;\n    esac\n";
  }
  out += "}\n\n";
  if (!c.subcommands.empty()) {
    out += fmt::format("{}_commands() {{\n    local commands; commands=(\n", fn);
    for (const Command& s : c.subcommands) {
      // _describe splits each entry at the first bare colon into name and description, so colons
      // in the description have to be escaped.
      out += fmt::format("        '{}:{}'\n", s.name, zsh_help(s.about));
    }
    out += fmt::format("    )\n    _describe -t commands '{} commands' commands \"$@\"\n}}\n\n", join(path, " "));
  }
  // The functions of the subcommands may follow their caller, since zsh looks a name up only when
  // the call runs.
  for (const Command& s : c.subcommands) {
    std::vector<std::string> p = path;
    p.push_back(s.name);
    zsh_command(s, p, out);
  }
}

// The #compdef tag must stay the first line, because compinit reads it there to learn which
// command the file serves.
std::string zsh(const Command& root) {
  std::string out = fmt::format("#compdef {}\n\n", root.name);
  zsh_command(root, {root.name}, out);
  // When zsh autoloads the file as a function, its body runs as that first completion call and has
  // to pass it on; when the file is sourced, it only registers the function.
  out += fmt::format("if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n    _{0} \"$@\"\nelse\n    compdef _{0} {0}\nfi\n",
                     root.name);
  return out;
}

std::string fish(const Command& root) {
  std::vector<Node> nodes;
  walk(root, {root.name}, nodes);
  std::string out;
  // The condition that the subcommand names typed so far lead exactly to a
  // command; other words (values, options) do not count.
  std::string paths;
  for (const Node& n : nodes) {
    // The root gets no pattern, because the script removes the program name from the words before
    // matching.
    if (n.path.size() < 2) continue;
    // Parent names without the program and the last name. For {tool, a, b} the pattern is 'a b';
    // for {tool, search} it is ' search', whose leading space matches "$path $word" while path is
    // still empty.
    std::vector<std::string> below(n.path.begin() + 1, n.path.end() - 1);
    paths += fmt::format(" {}", sh_single(fmt::format("{} {}", join(below, " "), n.path.back())));
  }
  out += fmt::format("function __fish_{}_using_subcommand\n", root.name);
  out += "    set -l cmd (commandline -opc)\n";
  out += "    set -e cmd[1]\n";
  out += "    set -l path\n";
  out += "    for word in $cmd\n";
  out += "        switch \"$path $word\"\n";
  out += fmt::format("            case{}\n", paths);
  out += "                set -a path $word\n";
  out += "        end\n";
  out += "    end\n";
  // The whole path must be equal, so a parent's options are no longer offered once one of its
  // subcommands is typed.
  out += "    test \"$path\" = \"$argv\"\n";
  out += "end\n\n";
  for (const Node& n : nodes) {
    // Here the last name stays in. For the root the list is empty, so its condition holds until a
    // subcommand is typed.
    std::vector<std::string> below(n.path.begin() + 1, n.path.end());
    const std::string cond = fmt::format("-n {}", sh_single(fmt::format("__fish_{}_using_subcommand {}", root.name,
                                                                        join(below, " "))));
    for (const Arg& a : n.command->args) {
      if (a.positional) {
        // A positional without choices writes no rule, which leaves fish's file completion in
        // place for it.
        if (!a.choices.empty()) {
          out += fmt::format("complete -c {} {} -f -a {}\n", root.name, cond, sh_single(join(a.choices, " ")));
        }
        continue;
      }
      std::string line = fmt::format("complete -c {} {}", root.name, cond);
      if (a.short_name != 0) line += fmt::format(" -s {}", a.short_name);
      if (!a.long_name.empty()) line += fmt::format(" -l {}", a.long_name);
      if (a.takes_value()) {
        // -r tells fish that a value must follow; files are switched off only where a fixed list
        // replaces them.
        line += " -r";
        if (!a.choices.empty()) line += fmt::format(" -f -a {}", sh_single(join(a.choices, " ")));
      }
      line += fmt::format(" -d {}\n", sh_single(a.help));
      out += line;
    }
    for (const Command& s : n.command->subcommands) {
      out += fmt::format("complete -c {} {} -f -a {} -d {}\n", root.name, cond, sh_single(s.name), sh_single(s.about));
    }
  }
  return out;
}

std::string elvish(const Command& root) {
  std::vector<Node> nodes;
  walk(root, {root.name}, nodes);
  std::string out;
  out += "use builtin;\nuse str;\n\n";
  out += fmt::format("set edit:completion:arg-completer[{}] = {{|@words|\n", root.name);
  out += "    fn spaces {|n|\n        builtin:repeat $n ' ' | str:join ''\n    }\n";
  out += "    fn cand {|text desc|\n        edit:complex-candidate $text &display=$text' '(spaces (- 14 (wcswidth $text)))$desc\n    }\n";
  out += fmt::format("    var command = '{}'\n", root.name);
  // The range leaves out the program name and the last word, which is the one being completed.
  out += "    for word $words[1..-1] {\n";
  // The path ends at the first option, so names after it do not count as subcommands.
  out += "        if (str:has-prefix $word '-') {\n            break\n        }\n";
  out += "        set command = $command';'$word\n    }\n";
  out += "    var completions = [\n";
  for (const Node& n : nodes) {
    // Map keys must be spelled as the script builds $command: "tool;search" for path {tool,
    // search}.
    out += fmt::format("        &'{}'= {{\n", join(n.path, ";"));
    for (const Arg& a : n.command->args) {
      if (a.positional) {
        for (const std::string& v : a.choices) out += fmt::format("            cand {} {}\n", v, ps_single(a.help));
        continue;
      }
      if (a.short_name != 0) out += fmt::format("            cand -{} {}\n", a.short_name, ps_single(a.help));
      if (!a.long_name.empty()) out += fmt::format("            cand --{} {}\n", a.long_name, ps_single(a.help));
    }
    for (const Command& s : n.command->subcommands) {
      out += fmt::format("            cand {} {}\n", s.name, ps_single(s.about));
    }
    out += "        }\n";
  }
  out += "    ]\n";
  // Looks up the block of the typed command and runs it, so only that block's candidates are put
  // out.
  out += "    $completions[$command]\n";
  out += "}\n";
  return out;
}

std::string powershell(const Command& root) {
  std::vector<Node> nodes;
  walk(root, {root.name}, nodes);
  std::string out;
  out += "using namespace System.Management.Automation\n";
  out += "using namespace System.Management.Automation.Language\n\n";
  out += fmt::format("Register-ArgumentCompleter -Native -CommandName '{}' -ScriptBlock {{\n", root.name);
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  out += "    $commandElements = $commandAst.CommandElements\n";
  out += "    $command = @(\n";
  out += fmt::format("        '{}'\n", root.name);
  out += "        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n";
  out += "            $element = $commandElements[$i]\n";
  // The path stops at the first element that is quoted or computed, starts with a dash or equals
  // the word being completed. Typing "tool sea" therefore still gives the key "tool".
  out += "            if ($element -isnot [StringConstantExpressionAst] -or\n";
  out += "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n";
  out += "                $element.Value.StartsWith('-') -or\n";
  out += "                $element.Value -eq $wordToComplete) {\n";
  out += "                break\n            }\n";
  out += "            $element.Value\n";
  out += "        }) -join ';'\n\n";
  out += "    $completions = @(switch ($command) {\n";
  for (const Node& n : nodes) {
    out += fmt::format("        '{}' {{\n", join(n.path, ";"));
    for (const Arg& a : n.command->args) {
      if (a.positional) {
        for (const std::string& v : a.choices) {
          out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {1})\n",
                             ps_single(v), ps_single(a.help));
        }
        continue;
      }
      if (a.short_name != 0) {
        // The list text has no dashes, so the sort at the end of the script orders options by
        // their letters, among the subcommands.
        out += fmt::format("            [CompletionResult]::new('-{0}', '{0}', [CompletionResultType]::ParameterName, {1})\n",
                           a.short_name, ps_single(a.help));
      }
      if (!a.long_name.empty()) {
        out += fmt::format("            [CompletionResult]::new('--{0}', '{0}', [CompletionResultType]::ParameterName, {1})\n",
                           a.long_name, ps_single(a.help));
      }
    }
    for (const Command& s : n.command->subcommands) {
      out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {1})\n",
                         ps_single(s.name), ps_single(s.about));
    }
    // Without the break, PowerShell would go on to compare the remaining arms of the switch.
    out += "            break\n        }\n";
  }
  out += "    })\n\n";
  // The arms return every candidate of the command; the typed prefix is applied only here.
  out += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
  out += "        Sort-Object -Property ListItemText\n";
  out += "}\n";
  return out;
}

}  // namespace

// The tree is taken by value, so the new name stays in this copy. The name ends up in function
// names and path keys alike, so it must be set before a writer runs. A value outside the listed
// shells gives an empty text.
std::string generate_completions(Shell shell, Command root, std::string_view program) {
  root.name = std::string(program);
  switch (shell) {
    case Shell::Bash: return bash(root);
    case Shell::Elvish: return elvish(root);
    case Shell::Fish: return fish(root);
    case Shell::PowerShell: return powershell(root);
    case Shell::Zsh: return zsh(root);
  }
  return {};
}

}  // namespace threadseek::cli
