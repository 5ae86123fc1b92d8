#pragma once
// The JSON-RPC 2.0 records of the MCP server and the reading and writing of
// its lines: one request per input line, one compact reply line per request.
//
// Request lines are untrusted. Reading a line never holds more than
// `kMaxLineBytes` of it (a longer line is read past and refused), nesting is
// bounded by the parser (deeper input is a parse error, never a deep
// recursion), and a member written twice, a missing "jsonrpc" or "method", a
// member of the wrong type or text after the value are parse errors. Ids: only
// an absent member or JSON null mean "no id"; every other id is written back
// exactly as the client wrote it (numbers keep their literal text).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sorbix/json/json.h"
#include "threadseek/base/error.h"

namespace threadseek::mcp {

inline constexpr std::string_view kProtocolTarget = "threadseek::mcp::protocol";

// The longest request line accepted, line feed excluded.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Deepest JSON nesting accepted in a request line.
inline constexpr std::uint32_t kMaxRequestDepth = 128;

inline constexpr std::int32_t kParseErrorCode = -32700;
inline constexpr std::int32_t kInternalErrorCode = -32603;

struct JsonRpcRequest {
  std::string jsonrpc;                  // read, never compared
  std::optional<sorbix::json::Value> id;  // absent or null: a notification
  std::string method;
  std::optional<sorbix::json::Value> params;  // null counts as absent
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<sorbix::json::Value> data;
};

struct JsonRpcResponse {
  std::optional<sorbix::json::Value> id;  // written as null when absent
  std::optional<sorbix::json::Value> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<sorbix::json::Value> id, sorbix::json::Value result);
  static JsonRpcResponse failure(std::optional<sorbix::json::Value> id, std::int32_t code, std::string message);

  // The compact wire text without the line feed: "jsonrpc", "id", then
  // "result" or "error" ({"code","message"[,"data"]}). Objects inside the
  // result are written with their members in ascending key order; the id is
  // written as it was received.
  std::string to_json_string() const;
};

// Reads one request line (the whole line, white space around the value
// allowed). The error is the reader's description with its position.
std::expected<JsonRpcRequest, sorbix::json::Error> parse_request(std::string_view line);

// Reads lines from a file descriptor through one 8192-byte buffer. A line ends
// at a line feed, which is removed with a carriage return just before it; a
// last line without a line feed is still a line.
class LineReader {
 public:
  enum class Status : std::uint8_t { Line, TooLong, End };

  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}

  // The next line into `line`: Line, TooLong (the line was longer than the
  // limit; it has been read past and `line` is empty), or End of input. A read
  // error is returned as an error.
  Result<Status> next(std::string& line);

  // True when bytes beyond the last line returned are already buffered.
  bool has_buffered_input() const noexcept { return begin_ < end_; }

 private:
  Result<bool> fill();

  int fd_;
  std::size_t max_line_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace threadseek::mcp
