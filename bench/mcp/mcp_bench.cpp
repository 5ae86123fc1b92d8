// The per-request work of the MCP server that does not touch the index:
// reading a request line, building and writing the catalogue reply, and
// producing a completion script (what "threadseek completions" does after
// start-up).

#include <string>

#include <benchmark/benchmark.h>

#include "threadseek/cli/cli.h"
#include "threadseek/cli/completions.h"
#include "threadseek/mcp/catalogue.h"
#include "threadseek/mcp/protocol.h"

namespace {

using namespace threadseek;

void BM_ParseToolCallRequest(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"search_conversations",)"
      R"("arguments":{"query":"docker compose network","limit":10,"-C":2,"include":["thinking"]}}})";
  for (auto _ : state) {
    auto request = mcp::parse_request(line);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseToolCallRequest);

void BM_ToolsListReply(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = mcp::JsonRpcResponse::success(sorbix::json::Value(1), mcp::list_tools()).to_json_string();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToolsListReply);

void BM_CompletionScript(benchmark::State& state) {
  const auto shell = static_cast<cli::Shell>(state.range(0));
  for (auto _ : state) {
    std::string script = cli::generate_completions(shell, cli::Cli::definition(), "threadseek");
    benchmark::DoNotOptimize(script);
  }
}
BENCHMARK(BM_CompletionScript)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
