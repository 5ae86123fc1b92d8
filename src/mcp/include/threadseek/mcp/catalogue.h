#pragma once
// What the server says about itself: the "initialize" result and the
// "tools/list" catalogue, whose descriptions and input schemas the assistant
// reads to decide when and how to call each tool, so they are fixed texts;
// and the JSON form of a tool result. Every object built here is written with
// its members in ascending key order (JsonRpcResponse::to_json_string).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/json/value.h"

namespace threadseek::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "threadseek";

// The program's version, from the build.
std::string_view server_version() noexcept;

// {"capabilities":{...},"protocolVersion":"2024-11-05","serverInfo":{...}},
// whatever the request asked for.
sorbix::json::Value initialize_result();

// {"tools":[...]}: the six tools in catalogue order.
sorbix::json::Value list_tools();

// The names of the six tools, in catalogue order.
inline constexpr std::string_view kToolNames[] = {
    "search_conversations", "reindex", "get_session_messages",
    "summarize_session",    "get_messages", "respawn_server",
};

// A tool's answer: one text item, flagged when it is an error the caller can
// act on (a normal JSON-RPC result all the same).
struct CallToolResult {
  std::string text;
  bool is_error = false;

  static CallToolResult ok(std::string text) { return {std::move(text), false}; }
  static CallToolResult error(std::string text) { return {std::move(text), true}; }

  // {"content":[{"text":...,"type":"text"}]} and, for an error, "isError":true.
  sorbix::json::Value to_value() const&;
  sorbix::json::Value to_value() &&;
};

}  // namespace threadseek::mcp
