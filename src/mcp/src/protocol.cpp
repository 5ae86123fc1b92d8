/*
 * Turns bytes from a file descriptor into lines, a line into a JSON-RPC request, and a response
 * back into one JSON text. LineReader::next gathers a line from a buffer that outlives the call,
 * so bytes read past one line feed serve the next call, and fill reads more once they are used up.
 * parse_request takes a whole line; success and failure build the answer that to_json_string
 * writes.
 */
#include "threadseek/mcp/protocol.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "sorbix/common/try.h"

namespace threadseek::mcp {

namespace json = sorbix::json;

JsonRpcResponse JsonRpcResponse::success(std::optional<json::Value> id, json::Value result) {
  JsonRpcResponse response;
  response.id = std::move(id);
  response.result = std::move(result);
  return response;
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<json::Value> id, std::int32_t code, std::string message) {
  JsonRpcResponse response;
  response.id = std::move(id);
  response.error = JsonRpcError{.code = code, .message = std::move(message), .data = std::nullopt};
  return response;
}

// The members are written in a fixed order, and a response without an id says "id":null, as for a
// line that could not be parsed. Keys inside result and data are sorted, so equal values give
// equal text.
std::string JsonRpcResponse::to_json_string() const {
  std::string out;
  out.reserve(128);
  out.append(R"({"jsonrpc":"2.0","id":)");
  if (id) {
    json::write(*id, out);
  } else {
    out.append("null");
  }
  if (result) {
    out.append(R"(,"result":)");
    json::write(*result, out, {.sort_keys = true});
  }
  if (error) {
    out.append(R"(,"error":{"code":)");
    out.append(std::to_string(error->code));
    out.append(R"(,"message":)");
    json::write_string(error->message, out);
    if (error->data) {
      out.append(R"(,"data":)");
      json::write(*error->data, out, {.sort_keys = true});
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

namespace {

// An optional JSON value whose null reads as absent; numbers keep their text.
json::Status decode_present(json::Node node, std::optional<json::Value>& out) {
  if (node.is_null()) {
    out.reset();
  } else {
    out = node.to_value();
  }
  return {};
}

}  // namespace

// An "id" of null ends up absent, just like a missing one, so handle_request takes both for a
// notification and sends no reply.
std::expected<JsonRpcRequest, json::Error> parse_request(std::string_view line) {
  json::Document document;
  SORBIX_ASSIGN_OR_RETURN(const json::Node root,
                          document.parse(line, {.max_depth = kMaxRequestDepth, .keep_number_text = true}));
  JsonRpcRequest request;
  SORBIX_TRY(json::NodeRecord("JsonRpcRequest")
                 .required("jsonrpc", request.jsonrpc)
                 .optional("id", [&](json::Node n) { return decode_present(n, request.id); })
                 .required("method", request.method)
                 .optional("params", [&](json::Node n) { return decode_present(n, request.params); })
                 .read(root));
  return request;
}

// Overwrites the buffer from its start, so it may run only once begin_ has reached end_. False
// means the end of input, which eof_ remembers: later calls do not read again.
Result<bool> LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

Result<LineReader::Status> LineReader::next(std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;  // a byte of this line was read
  for (;;) {
    if (begin_ == end_) {
      SORBIX_ASSIGN_OR_RETURN(const bool filled, fill());
      if (!filled) {
        if (!any) return Status::End;
        break;  // a last line without a line feed
      }
    }
    any = true;
    const char* start = buffer_ + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
    if (!too_long) {
      // With a limit of 10, 11 bytes still pass here and 12 do not.
      if (line.size() + take > max_line_ + 1) {
        // Over the limit (the +1 leaves room for a carriage return that is
        // removed): drop what was gathered and read past the rest.
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(start, take);
      }
    }
    // Consumed even while the line is being dropped, so the next call starts right after its line
    // feed.
    begin_ += take;
    if (newline) {
      ++begin_;
      break;
    }
  }
  if (too_long) return Status::TooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // With a limit of 10, 11 bytes that do not end in a carriage return are caught here.
  if (line.size() > max_line_) {
    line.clear();
    return Status::TooLong;
  }
  return Status::Line;
}

}  // namespace threadseek::mcp
