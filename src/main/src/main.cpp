// The threadseek program: from the process entry to its exit status.
//
// Interim: the conversation index (indexing, searching, session loading) is
// not part of the program yet, so every command other than "completions" and
// the MCP server ("mcp", or no command) ends with the error that it is not
// available in this build yet. Those commands replace that error as they land.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "threadseek/cli/cli.h"
#include "threadseek/cli/completions.h"
#include "threadseek/cli/startup.h"
#include "threadseek/mcp/protocol.h"
#include "threadseek/mcp/server.h"
#include "threadseek/shared/config.h"

namespace {

using namespace threadseek;
using namespace threadseek::cli;

std::string_view command_name(const CliCommand& command) {
  static constexpr std::string_view kNames[] = {"index", "search", "topics", "stats",  "session",
                                                "summary", "cache", "completions", "mcp", "install"};
  return kNames[command.index()];
}

Result<void> run_server() {
  init_mcp_logging();
  auto server = mcp::McpServer::create();
  if (!server) return std::unexpected(std::move(server.error()));
  return server->serve_stdio();
}

Result<void> run_command(std::uint8_t verbose, const CliCommand& command) {
  init_cli_logging(verbose);
  return fail(fmt::format("the command '{}' is not available in this build yet: it needs the conversation index",
                          command_name(command)));
}

Result<void> main_body(const Cli& cli) {
  if (cli.command) {
    if (const auto* completions = std::get_if<CompletionsCommand>(&*cli.command)) {
      const std::string script = generate_completions(completions->shell, Cli::definition(), "threadseek");
      if (auto written = mcp::write_all(STDOUT_FILENO, script); !written) {
        sorbix::panic(fmt::format("failed to write completion file: {}", written.error().message()));
      }
      return {};
    }
  }
  if (auto loaded = Config::load_or_create(); !loaded) return loaded;
  if (!cli.command || std::holds_alternative<McpCommand>(*cli.command)) return run_server();
  return run_command(cli.verbose, *cli.command);
}

}  // namespace

int main(int argc, char** argv) {
  install_process_hooks();
  const Cli cli = Cli::parse_args(argc, argv);
  auto outcome = main_body(cli);
  if (!outcome) {
    const std::string report = error_report(outcome.error());
    (void)mcp::write_all(STDERR_FILENO, report);
    return 1;
  }
  return 0;
}
