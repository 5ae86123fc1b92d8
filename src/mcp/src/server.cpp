/*
 * Answers JSON-RPC requests read one per line, and can replace its own process with a program
 * given by path. serve reads a line, parses it and passes it to handle_request, which calls route;
 * a tool call goes on through handle_tool_call to the function listed in kRoutes, which is given
 * the server itself. A bad line gets an error reply and the loop goes on, while a failed read or
 * write ends it. A pending respawn_ is acted on between requests, and the server carries on if the
 * exec fails.
 */
#include "threadseek/mcp/server.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "threadseek/base/config.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"

namespace threadseek::mcp {

namespace json = sorbix::json;
namespace fs = std::filesystem;

// The path of the running binary, from the link Linux keeps under /proc.
Result<fs::path> current_executable() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(os_error(errno).context("getting the current executable path"));
    // readlink cuts a long path without saying so and adds no terminator. A result that fills the
    // buffer may therefore be cut: 4096 bytes in a buffer of 4096 are read again with 8192.
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Linux adds this suffix once the running binary has been unlinked, as when a new build replaces
  // it. Without it the path names the place where the new binary is.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
  return fs::path(std::move(buffer));
}

// The arguments this process was started with, program name first, so that a respawn can pass them
// on unchanged.
Result<std::vector<std::string>> process_arguments() {
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno).context("reading /proc/self/cmdline"));
  std::string all;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err).context("reading /proc/self/cmdline"));
    }
    if (got == 0) break;
    all.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a nul byte, so an empty one is kept: "a", nul, nul, "b", nul gives "a",
  // "" and "b". A last argument without its nul runs to the end of the data.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

// Returns only on failure, since a successful execv replaces the process. A nul byte is refused
// first because a C string would end there and the program would get a shortened path or argument.
Error exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  const std::string& file = program.native();
  bool has_nul = file.find('\0') != std::string::npos;
  for (const std::string& a : arguments) has_nul = has_nul || a.find('\0') != std::string::npos;
  if (has_nul) return Error("nul byte found in provided data");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // These pointers borrow from arguments, which must stay unchanged until execv. The cast only
  // suits its signature: the strings are not written to.
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(file.c_str(), argv.data());
  return os_error(errno);
}

McpServer::McpServer(fs::path cache_folder, std::unique_ptr<Conversations> conversations)
    : cache_folder_(std::move(cache_folder)), conversations_(std::move(conversations)) {
  // The default way to respawn: the same arguments with the given program. The arguments are read
  // at the time of the call, and a failure to read them is returned like a failed exec.
  respawner_ = [](const fs::path& program) -> Error {
    auto args = process_arguments();
    if (!args) return std::move(args.error());
    return exec_program(program, *args);
  };
}

Result<McpServer> McpServer::create() {
  SORBIX_ASSIGN_OR_RETURN(fs::path folder, default_cache_dir(Config::get()));
  // The index is opened, with its start-up pass, before a request is read. The folder is lent here
  // and moved only in the next statement.
  SORBIX_ASSIGN_OR_RETURN(std::unique_ptr<Conversations> conversations, open_conversations(folder));
  return McpServer(std::move(folder), std::move(conversations));
}

Result<void> McpServer::serve_stdio() { return serve(STDIN_FILENO, STDOUT_FILENO); }

// Needs respawn_ to be set. It is cleared before the exec, so a failed attempt is logged once and
// not repeated on each turn of the serve loop.
void McpServer::respawn_now() {
  fs::path program = std::move(*respawn_);
  respawn_.reset();
  Error error = respawner_(program);
  LOG_ERROR(kToolsTarget, "Failed to exec with {}: {}", path_display(program), error.message());
}

Result<void> McpServer::serve(int in_fd, int out_fd) {
  LineReader reader(in_fd);
  std::string line;
  std::string out;
  for (;;) {
    // A respawn waits until every request already read has been answered.
    if (respawn_ && !reader.has_buffered_input()) respawn_now();
    // Blocks until a line, the end of input or an error.
    SORBIX_ASSIGN_OR_RETURN(const LineReader::Status status, reader.next(line));
    std::optional<JsonRpcResponse> reply;
    if (status == LineReader::Status::End) return {};
    if (status == LineReader::Status::TooLong) {
      const std::string why = fmt::format("request line longer than {} bytes", kMaxLineBytes);
      LOG_ERROR(kProtocolTarget, "Failed to parse JSON-RPC request: {}", why);
      // No id could be read from the line, so the reply carries a null one.
      reply = JsonRpcResponse::failure(std::nullopt, kParseErrorCode, "Parse error: " + why);
    } else if (auto bad = find_invalid_utf8(line)) {
      // A line that is not text is one bad request, like any line that does
      // not parse: the requests after it are still answered.
      const std::string why = fmt::format("invalid UTF-8 at line 1 column {}", *bad + 1);
      LOG_ERROR(kProtocolTarget, "Failed to parse JSON-RPC request: {}", why);
      reply = JsonRpcResponse::failure(std::nullopt, kParseErrorCode, "Parse error: " + why);
    } else {
      if (is_blank(line)) continue;
      LOG_DEBUG(kProtocolTarget, "Received line: {}", line);
      auto request = parse_request(line);
      if (!request) {
        const std::string why = request.error().to_string();
        LOG_ERROR(kProtocolTarget, "Failed to parse JSON-RPC request: {}", why);
        reply = JsonRpcResponse::failure(std::nullopt, kParseErrorCode, "Parse error: " + why);
      } else {
        reply = handle_request(std::move(*request));
        // A notification: nothing is written for it, even when it failed.
        if (!reply) continue;
      }
    }
    out = reply->to_json_string();
    if (reply->result) LOG_DEBUG(kProtocolTarget, "Sending response: {}", out);
    out.push_back('\n');
    // One write per reply: the whole line reaches the peer at once.
    SORBIX_TRY(write_all(out_fd, out));
  }
}

namespace {

json::Value empty_list_result(std::string_view key) {
  json::Value result = json::Value::object();
  result.set(key, json::Value::array());
  return result;
}

}  // namespace

// Gives the result value or an error and knows nothing of ids; handle_request decides whether
// either is sent.
Result<json::Value> McpServer::route(const JsonRpcRequest& request) {
  const std::string& method = request.method;
  if (method == "initialize") {
    LOG_DEBUG(kProtocolTarget, "Handling initialize request: {}",
              request.params ? fmt::format("Some({})", json::to_string(*request.params)) : std::string("None"));
    return initialize_result();
  }
  if (method == "tools/list") {
    LOG_DEBUG(kProtocolTarget, "Handling list_tools request");
    return list_tools();
  }
  if (method == "tools/call") return handle_tool_call(request.params ? *request.params : json::Value());
  // Methods of the capabilities "initialize" advertises: the server has no
  // prompts or resources and one fixed log level, so the lists are empty and
  // a level is accepted without effect. "ping" wants an empty result.
  if (method == "ping" || method == "logging/setLevel") return json::Value::object();
  if (method == "prompts/list") return empty_list_result("prompts");
  if (method == "resources/list") return empty_list_result("resources");
  if (method == "resources/templates/list") return empty_list_result("resourceTemplates");
  // Accepted by prefix, whatever the rest of the name, so an unfamiliar notification is not logged
  // as a failure.
  if (method.starts_with("notifications/") || method.starts_with("$/")) {
    LOG_DEBUG(kProtocolTarget, "Received notification: {}", method);
    return json::Value();
  }
  return fail(fmt::format("Unknown method: {}", method));
}

// The request is routed before its id is looked at, so a tool called without an id still runs and
// only its outcome is dropped.
std::optional<JsonRpcResponse> McpServer::handle_request(JsonRpcRequest request) {
  auto outcome = route(request);
  if (!request.id) {
    if (!outcome) LOG_ERROR(kProtocolTarget, "Notification {} failed: {}", request.method, outcome.error().message());
    return std::nullopt;
  }
  if (!outcome) return JsonRpcResponse::failure(std::move(request.id), kInternalErrorCode, outcome.error().message());
  return JsonRpcResponse::success(std::move(request.id), std::move(*outcome));
}

namespace {

using ToolFn = Result<CallToolResult> (*)(McpServer&, const json::Value&);

struct Route {
  std::string_view name;
  ToolFn run;
};

// The names clients send in "tools/call", matched exactly. A tool without a row here is answered
// as unknown.
constexpr Route kRoutes[] = {
    {"search_conversations", &tools::search_conversations},
    {"reindex", &tools::reindex},
    {"get_session_messages", &tools::get_session_messages},
    {"summarize_session", &tools::summarize_session},
    {"get_messages", &tools::get_messages},
    {"respawn_server", &tools::respawn_server},
};

// Takes the arguments as they are, null included; checking them is left to the tool.
json::Status decode_present(const json::Value& v, json::Value& out) {
  out = v;
  return {};
}

}  // namespace

// Bad params and a tool that returns an Error become JSON-RPC errors through handle_request.
Result<json::Value> McpServer::handle_tool_call(json::Value params) {
  std::string name;
  json::Value arguments;
  auto read = json::Record("CallToolRequest")
                  .required("name", name)
                  .optional("arguments", [&](const json::Value& v) { return decode_present(v, arguments); })
                  .read(params);
  if (!read) return fail(read.error().to_string());
  LOG_DEBUG(kServerTarget, "Handling tool call: {}", name);
  for (const Route& r : kRoutes) {
    if (r.name == name) {
      SORBIX_ASSIGN_OR_RETURN(CallToolResult result, r.run(*this, arguments));
      return std::move(result).to_value();
    }
  }
  // An unknown tool is reported inside a normal result, so the client gets a successful response
  // whose content tells of the error.
  return CallToolResult::error(fmt::format("Unknown tool: {}", name)).to_value();
}

}  // namespace threadseek::mcp
