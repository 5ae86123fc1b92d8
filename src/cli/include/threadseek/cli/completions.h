#pragma once
// Shell completion scripts, generated from the command-line definition, for
// the command named `program`: subcommands, options and the listed values of
// every level are completed.

#include <string>
#include <string_view>

#include "threadseek/cli/cli.h"
#include "threadseek/cli/command_line.h"

namespace threadseek::cli {

// The whole script for `shell`. `root` is a completed definition
// (Cli::definition()); its name is replaced by `program`.
std::string generate_completions(Shell shell, Command root, std::string_view program);

}  // namespace threadseek::cli
