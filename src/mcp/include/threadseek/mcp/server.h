#pragma once
// The MCP server: its state, the request loop over standard input and output,
// the method routing and the "tools/call" dispatch.
//
// Requests are handled strictly one after another: each reply is written as
// one line with one write and reaches the peer before the next line is read
// from the input. Nothing but replies is written to the output; log lines go
// to standard error. Handler failures become JSON-RPC errors carrying their
// outermost message; requests without an id run in full and are never
// answered.
//
// "respawn_server" only records the request. The loop replaces the process
// image between replies, after the reply has been written, once no further
// input is waiting in its buffer, so no request that was read is dropped. It
// re-executes the running program (never a file found from the current
// folder) with the process's own arguments.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/json/value.h"
#include "threadseek/mcp/catalogue.h"
#include "threadseek/mcp/conversations.h"
#include "threadseek/mcp/protocol.h"
#include "threadseek/base/error.h"

namespace threadseek::mcp {

inline constexpr std::string_view kServerTarget = "threadseek::mcp::server";
inline constexpr std::string_view kToolsTarget = "threadseek::mcp::tools";

// The path of the running program: readlink("/proc/self/exe"), with the
// " (deleted)" the kernel appends for a replaced file removed. Fails with the
// context "getting the current executable path".
Result<std::filesystem::path> current_executable();

// The process's argument vector, argument zero included, from
// /proc/self/cmdline.
Result<std::vector<std::string>> process_arguments();

// Replaces the process image with `program` and `arguments`, the environment
// inherited. Returns only on failure.
Error exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

class McpServer {
 public:
  // Replaces the image; returns only on failure. The default re-executes the
  // running program with the process's arguments.
  using Respawner = std::function<Error(const std::filesystem::path& program)>;

  McpServer(std::filesystem::path cache_folder, std::unique_ptr<Conversations> conversations);

  // The server of the process-wide settings: the cache folder and its
  // conversation index (the start-up indexing pass runs in there).
  static Result<McpServer> create();

  // Serves standard input and output until the input ends.
  Result<void> serve_stdio();
  // Serves `in_fd` / `out_fd`: success at the end of input; an error when
  // reading, on a line that is not UTF-8, or when writing fails.
  Result<void> serve(int in_fd, int out_fd);

  // One request: the reply, or none for a request without an id.
  std::optional<JsonRpcResponse> handle_request(JsonRpcRequest request);

  // "tools/call" with its params (null when there were none): the tool
  // result's value, or a handler failure.
  Result<sorbix::json::Value> handle_tool_call(sorbix::json::Value params);

  const std::filesystem::path& cache_folder() const noexcept { return cache_folder_; }
  Conversations& conversations() noexcept { return *conversations_; }

  void request_respawn(std::filesystem::path program) { respawn_ = std::move(program); }
  void set_respawner(Respawner respawner) { respawner_ = std::move(respawner); }

 private:
  Result<sorbix::json::Value> route(const JsonRpcRequest& request);
  void respawn_now();

  std::filesystem::path cache_folder_;
  std::unique_ptr<Conversations> conversations_;
  std::optional<std::filesystem::path> respawn_;
  Respawner respawner_;
};

// The six tools (arguments read leniently: a value of the wrong kind counts as
// absent). Each returns the tool result or a handler failure.
namespace tools {
Result<CallToolResult> search_conversations(McpServer& server, const sorbix::json::Value& arguments);
Result<CallToolResult> reindex(McpServer& server, const sorbix::json::Value& arguments);
Result<CallToolResult> get_session_messages(McpServer& server, const sorbix::json::Value& arguments);
Result<CallToolResult> summarize_session(McpServer& server, const sorbix::json::Value& arguments);
Result<CallToolResult> get_messages(McpServer& server, const sorbix::json::Value& arguments);
Result<CallToolResult> respawn_server(McpServer& server, const sorbix::json::Value& arguments);
}  // namespace tools

}  // namespace threadseek::mcp
