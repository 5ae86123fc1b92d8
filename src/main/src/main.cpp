// The threadseek program: from the process entry to its exit status.
//
// "completions" and the MCP server ("mcp", or no command) run here; every
// other command goes through the command runner.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "threadseek/base/config.h"
#include "threadseek/cli/cli.h"
#include "threadseek/cli/commands.h"
#include "threadseek/cli/completions.h"
#include "threadseek/cli/startup.h"
#include "threadseek/base/file_io.h"
#include "threadseek/mcp/allocator.h"
#include "threadseek/mcp/server.h"

namespace {

using namespace threadseek;
using namespace threadseek::cli;

Result<void> run_server() {
  // The server lives on after its first pass: what the pass frees must not
  // stay with it.
  prepare_allocator_for_long_run();
  init_mcp_logging();
  SORBIX_ASSIGN_OR_RETURN(auto server, mcp::McpServer::create());
  return server.serve_stdio();
}

Result<void> main_body(const Cli& cli) {
  if (cli.command) {
    if (const auto* completions = std::get_if<CompletionsCommand>(&*cli.command)) {
      print_stdout(generate_completions(completions->shell, Cli::definition(), "threadseek"));
      return {};
    }
  }
  SORBIX_ASSIGN_OR_RETURN(auto loaded, Config::load_or_create());
  if (const std::optional<Error>& warning = loaded) {
    // Before any logger: shown whatever the verbosity, on standard error.
    (void)write_all(STDERR_FILENO, fmt::format("Warning: running on the default settings: {}\n", warning->chain_text()));
  }
  if (!cli.command || std::holds_alternative<McpCommand>(*cli.command)) return run_server();
  return run_command(cli.verbose, *cli.command);
}

}  // namespace

int main(int argc, char** argv) {
  install_process_hooks();
  const Cli cli = Cli::parse_args(argc, argv);
  auto outcome = main_body(cli);
  // A command that ran to its end but could not write its results failed.
  if (outcome) outcome = stdout_outcome();
  int status = 0;
  if (!outcome) {
    const std::string report = error_report(outcome.error());
    (void)write_all(STDERR_FILENO, report);
    status = 1;
  }
  // Everything the program writes has been written with write(2). Ending
  // without running static destructors keeps the engine's background threads
  // (the meta-file watcher and its callbacks) from meeting freed globals while
  // the process goes down.
  std::fflush(nullptr);
  ::_exit(status);
}
