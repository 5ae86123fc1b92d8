// Request records, reply lines and the line reader.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threadseek/mcp/protocol.h"

namespace threadseek::mcp {
namespace {

namespace json = sorbix::json;

// An id may be any JSON value and has to come back exactly as it was sent. The values 0, false and
// "" are ids like others; a null id and a missing one both mean that there is none.
TEST(ParseRequest, IdsAreEchoedAsWrittenAndOnlyNullMeansNone) {
  struct Case {
    std::string line;
    std::optional<std::string> id;  // the id as written back; none: no id
  };
  // The number rows would break if ids went through a numeric type: 1.50 would lose its zero, and
  // the thirty-digit id fits no 64-bit integer. The object row has "b" before "a" to catch sorting
  // of keys. The last row is the positional form: version, id, method and params in an array.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":0,"method":"m"})", "0"},
      {R"({"jsonrpc":"2.0","id":false,"method":"m"})", "false"},
      {R"({"jsonrpc":"2.0","id":"","method":"m"})", R"("")"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"m"})", "1.50"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"m"})", "123456789012345678901234567890"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"m"})", "-7"},
      {R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"m"})", R"({"b":1,"a":2})"},
      {R"({"jsonrpc":"2.0","id":[1,"x"],"method":"m"})", R"([1,"x"])"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"m"})", std::nullopt},
      {R"( ["1.0", 7, "m", null] )", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = parse_request(c.line);
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(request->method, "m");
    if (c.id) {
      // Stops the test here when the id is missing, because the next lines dereference it.
      ASSERT_TRUE(request->id.has_value());
      EXPECT_EQ(json::to_string(*request->id), *c.id);
      // The reply keeps the id exactly, and nothing in it is reordered.
      auto reply = JsonRpcResponse::success(request->id, json::Value());
      EXPECT_EQ(reply.to_json_string(), R"({"jsonrpc":"2.0","id":)" + *c.id + R"(,"result":null})");
    } else {
      EXPECT_FALSE(request->id.has_value());
    }
  }
}

// The texts are compared whole, positions included. Columns count bytes from 1: in the row with
// two ids, the second "id" ends at byte 28.
TEST(ParseRequest, MalformedLinesAreErrorsWithPositions) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Far deeper than the parser allows: 128 open brackets are accepted and the 129th is refused,
  // hence column 129.
  std::string deep(200, '[');
  // An array is read as the positional form, so a batch holding one request fails because its
  // first element, a map, stands where the version string belongs. A missing field is noticed just
  // before the closing brace, which is why that column is one short of the line's length.
  const std::vector<Case> cases = {
      {"not json", "expected ident at line 1 column 2"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 23"},
      {R"({"id":1,"method":"m"})", "missing field `jsonrpc` at line 1 column 20"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", "duplicate field `id` at line 1 column 28"},
      {R"({"jsonrpc":"2.0","method":5})", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"jsonrpc":2,"method":"m"})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","method":"m"} x)", "trailing characters at line 1 column 32"},
      {R"(["2.0",7,"tools/list"])", "invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 21"},
      {R"(["2.0",7,"tools/list",null,5])", "invalid length 5, expected fewer elements in array at line 1 column 28"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
       "invalid type: map, expected a string at line 1 column 38"},
      {R"(5)", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {deep, "recursion limit exceeded at line 1 column 129"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", "invalid unicode code point at line 1 column 28"},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes so that a failure does not print all 200 brackets.
    SCOPED_TRACE(c.line.substr(0, 60));
    auto request = parse_request(c.line);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().to_string(), c.error);
  }
}

// The outer members keep a fixed order, while keys inside the result are sorted: "zeta" is set
// first and written last. The accented letter goes out as it is; the quote and the line feed are
// escaped.
TEST(JsonRpcResponse, MembersInWireOrderAndResultKeysSorted) {
  json::Value result = json::Value::object();
  result.set("zeta", 1);
  result.set("alpha", "é\"\n");
  EXPECT_EQ(JsonRpcResponse::success(json::Value(1), result).to_json_string(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"alpha\":\"é\\\"\\n\",\"zeta\":1}}");
  EXPECT_EQ(JsonRpcResponse::failure(json::Value("a"), kInternalErrorCode, "Unknown method: x").to_json_string(),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"Unknown method: x"}})");
  // A line that could not be parsed has no known id, yet the reply still carries the member,
  // written as null.
  EXPECT_EQ(JsonRpcResponse::failure(std::nullopt, kParseErrorCode, "Parse error: x").to_json_string(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: x"}})");
}

// Reads `text` back as lines, through a file.
std::vector<std::string> read_lines(const std::string& text, std::size_t max_line, std::vector<LineReader::Status>* statuses) {
  FILE* tmp = ::tmpfile();
  std::fwrite(text.data(), 1, text.size(), tmp);
  // The reader works on the file descriptor and does not see what stdio still buffers, so the text
  // has to be flushed first and the position set back to the start.
  std::fflush(tmp);
  std::rewind(tmp);
  LineReader reader(::fileno(tmp), max_line);
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    EXPECT_TRUE(status.has_value());
    // Leaves on a failed read as well as at the end, so that a broken reader fails the check above
    // instead of looping.
    if (!status || *status == LineReader::Status::End) break;
    // Both vectors grow together, refused lines included, so index i means the same line in each.
    statuses->push_back(*status);
    lines.push_back(line);
  }
  std::fclose(tmp);
  return lines;
}

TEST(LineReader, SplitsLinesAcrossBufferBoundaries) {
  std::string long_line(20000, 'x');
  // Five lines come out: "a" without its carriage return, "b", an empty line that is kept, the
  // 20000 bytes in one piece, and "last" although no line feed ends it.
  std::string text = "a\r\nb\n\n" + long_line + "\nlast";
  std::vector<LineReader::Status> statuses;
  auto lines = read_lines(text, kMaxLineBytes, &statuses);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], long_line);
  EXPECT_EQ(lines[4], "last");
}

TEST(LineReader, OverLongLinesAreReadPastAndRefused) {
  const std::size_t limit = 10000;
  // The limit counts the line without its ending: 10000 bytes pass, also when "\r\n" follows them,
  // and 10001 are refused. The line of 30000 bytes checks that a much longer one is skipped to its
  // end, so that "ok" is read as a line of its own.
  std::string text = std::string(limit, 'a') + "\n" + std::string(limit + 1, 'b') + "\n" +
                     std::string(limit, 'c') + "\r\n" + std::string(3 * limit, 'd') + "\nok";
  std::vector<LineReader::Status> statuses;
  auto lines = read_lines(text, limit, &statuses);
  using S = LineReader::Status;
  EXPECT_EQ(statuses, (std::vector<S>{S::Line, S::TooLong, S::Line, S::TooLong, S::Line}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].size(), limit);
  // A refused line hands back an empty text, not its first bytes.
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], std::string(limit, 'c'));
  EXPECT_EQ(lines[4], "ok");
}

}  // namespace
}  // namespace threadseek::mcp
