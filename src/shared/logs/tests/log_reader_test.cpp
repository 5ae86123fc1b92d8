/*
 * Checks how JSONL conversation logs become message records, from whole files down to single
 * content blocks. Log text is built as strings, read by parse_conversation_file or
 * parse_conversation_text, and compared by uuid order or field by field. A LogCapture made before
 * the parsing gathers what is logged, which separates lines skipped with a warning (broken UTF-8
 * or JSON) from valid lines skipped in silence. The project rule, the agent id rule and the block
 * flattening are also called directly on tables of cases.
 */
#include "threadseek/logs/log_reader.h"

#include <gtest/gtest.h>

#include "sorbix/json/document.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/log_capture.h"

namespace threadseek {
namespace {

namespace json = sorbix::json;
using sorbix::log::Level;
using testing::LogCapture;
using testing::TempDir;

// The default Config has tagging on, so tests about parsing alone start from this one. With it
// off, tools_mentioned and has_error come from the content blocks and not from words in the text.
Config untagged() {
  Config config;
  config.index.enable_tagging = false;
  return config;
}

// A kept user line with the given extra members and content.
std::string user_line(std::string_view uuid, std::string_view content_json, std::string_view extra = "") {
  // Doubled braces are literal braces to fmt; the three single pairs take the arguments. Nothing
  // is escaped: content_json must already be a JSON value, quotes included, and a non-empty extra
  // must begin with a comma because it lands right after the message object.
  return fmt::format(R"({{"type":"user","uuid":"{}","sessionId":"s1","timestamp":"2025-03-01T10:00:00Z",)"
                     R"("message":{{"role":"user","content":{}}}{}}})",
                     uuid, content_json, extra);
}

// The text is passed in directly, so the path needs no file behind it. It still matters to the
// result: it appears in warnings and supplies the project and agent id when a line lacks them.
std::vector<ConversationMessage> parse(std::string_view text, const Config& config = untagged(),
                                       const std::filesystem::path& path = "/logs/-home-dev-webapp/s1.jsonl",
                                       bool full = false) {
  return parse_conversation_text(full, text, path, config);
}

// Keeps the order of the records, so one comparison checks both which lines were kept and that
// they stayed in file order.
std::vector<std::string> uuids(const std::vector<ConversationMessage>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.uuid);
  return out;
}

TEST(ParseFile, ByteOrderMarkLineEndingsAndErrors) {
  TempDir dir;
  // Mixes both line endings, puts a blank line of each kind between the records and leaves the
  // last line without an ending, so a reader that needs a final newline would lose "c".
  const std::string body = user_line("a", R"("one")") + "\r\n\r\n" + user_line("b", R"("two")") + "\n\r\n" +
                           user_line("c", R"("three")");
  testing::write_file(dir / "plain.jsonl", body);
  testing::write_file(dir / "bom.jsonl", "\xEF\xBB\xBF" + body);
  LogCapture logs;
  auto plain = parse_conversation_file(false, dir / "plain.jsonl", untagged());
  auto bom = parse_conversation_file(false, dir / "bom.jsonl", untagged());
  ASSERT_TRUE(plain && bom);
  EXPECT_EQ(uuids(*plain), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(plain->size(), bom->size());
  // Whole records can be compared because both files lie in one folder, and that folder is where
  // the project comes from when a line has no cwd.
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*plain)[i], (*bom)[i]);
  EXPECT_EQ((*plain)[0].content, "one");  // no carriage return left in the line
  EXPECT_TRUE(logs.events().empty());

  testing::write_file(dir / "empty.jsonl", "");
  // The last line holds only a no-break space, two bytes in UTF-8, so blank means Unicode white
  // space and not just the ASCII kind.
  testing::write_file(dir / "blank.jsonl", "\n  \n\t\r\n\r\n\xC2\xA0\n");
  // The first two of the three bytes of a byte order mark: too short to be taken for one and
  // stripped.
  testing::write_file(dir / "tiny.jsonl", "\xEF\xBB");
  EXPECT_TRUE(parse_conversation_file(false, dir / "empty.jsonl", untagged())->empty());
  EXPECT_TRUE(parse_conversation_file(false, dir / "blank.jsonl", untagged())->empty());
  EXPECT_TRUE(logs.events().empty());

  // A line that is not UTF-8 is skipped alone, with its line number; the
  // file's other lines are kept.
  const std::string line_b = user_line("b", "\"caf\xC3\""), line_d = user_line("d", "\"\xE2\x82\"");
  // Counting the blank line, the lines are 1 "a", 2 the lone bad byte, 3 blank, 4 "b", 5 "c" and 6
  // "d". That is where the 2, 4 and 6 in the expected warnings come from.
  testing::write_file(dir / "bad.jsonl", user_line("a", "\"x\"") + "\n\"\xFF\"\n\n" + line_b + "\n" +
                                             user_line("c", "\"y\"") + "\r\n" + line_d);
  auto bad = parse_conversation_file(false, dir / "bad.jsonl", untagged());
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ(uuids(*bad), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*bad)[1].sequence_num, 1u);
  const std::string where = (dir / "bad.jsonl").string();
  // Columns are counted in bytes from 1, hence the added one. A sequence that is cut short is
  // reported at its lead byte, not at the quote where the decoder finds it incomplete.
  const std::size_t b_column = line_b.find('\xC3') + 1, d_column = line_d.find('\xE2') + 1;
  std::vector<std::string> warned;
  for (const auto& event : logs.at(Level::Warn)) warned.push_back(event.message);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Invalid UTF-8 at " + where + ":2: invalid byte at column 2",
                        fmt::format("Invalid UTF-8 at {}:4: invalid byte at column {}", where, b_column),
                        fmt::format("Invalid UTF-8 at {}:6: invalid byte at column {}", where, d_column),
                    }));
  auto tiny = parse_conversation_file(false, dir / "tiny.jsonl", untagged());  // two bytes, not UTF-8
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->empty());

  // A file that can't be opened is an error of the whole call, unlike a bad line, which costs only
  // itself. The message is the system's text with its error number.
  auto missing = parse_conversation_file(false, dir / "missing.jsonl", untagged());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// The messages name the kind of value found and its position but never quote it, since log lines
// hold private conversation text. The marker word SECRET stands in most cases where a careless
// message would repeat it.
TEST(ParseLines, InvalidLinesAreReportedWithoutTheirContent) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // 21 characters come before the first bracket, so the expected column 149 is the 128th of the
  // 200 brackets. Parsing stops there instead of going on down the nesting.
  std::string deep = R"({"uuid":"SECRET",)" R"("x":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  const Case cases[] = {
      {"{not json SECRET", "key must be a string at line 1 column 2"},
      {R"([1, "SECRET"])", "invalid type: sequence, expected struct RawJsonlMessage at line 1 column 13"},
      {R"("SECRET")", "invalid type: string, expected struct RawJsonlMessage at line 1 column 8"},
      {R"({"uuid":"SECRET","uuid":"b"})", "duplicate field `uuid` at line 1 column 23"},
      {R"({"uuid":12345})", "invalid type: integer, expected a string at line 1 column 13"},
      {R"({"isSidechain":"SECRET"})", "invalid type: string, expected a boolean at line 1 column 23"},
      {R"({"message":"SECRET"})", "invalid type: string, expected struct RawMessage at line 1 column 19"},
      {R"({"message":{"model":["SECRET"]}})", "invalid type: sequence, expected a string at line 1 column 30"},
      {R"({"message":{"content":1,"content":2}})", "duplicate field `content` at line 1 column 33"},
      {R"({"type":null,"type":"user"})", "duplicate field `type` at line 1 column 19"},
      {R"({"uuid":"a"} SECRET)", "trailing characters at line 1 column 14"},
      {deep, "recursion limit exceeded at line 1 column 149"},
  };
  // A repeated known key is refused even if its first value was null. The column is the end of the
  // second key: in the uuid case 17 characters precede it and the quoted key takes 6, giving 23.
  for (const auto& c : cases) {
    const std::string text = user_line("first", "\"x\"") + "\n\n" + c.line + "\n" + user_line("last", "\"y\"");
    LogCapture logs;
    const auto records = parse(text, untagged(), "/logs/p/s1.jsonl");
    EXPECT_EQ(uuids(records), (std::vector<std::string>{"first", "last"})) << c.line;
    const auto warnings = logs.at(Level::Warn);
    // An assertion, not an expectation, because the next checks index the first warning.
    ASSERT_EQ(warnings.size(), 1u) << c.line;
    EXPECT_EQ(warnings[0].target, "threadseek::shared::parsers");
    EXPECT_EQ(warnings[0].message, "Invalid JSON at /logs/p/s1.jsonl:3: " + c.reason) << c.line;
    EXPECT_EQ(warnings[0].message.find("SECRET"), std::string::npos);
  }
}

// These lines are all valid JSON but give no record: a type that is absent, unwanted or in the
// wrong case, a missing id, session or time, a time without an offset, or content that is blank
// once terminal escapes are removed.
TEST(ParseLines, SelectionSkipsSilently) {
  const std::string lines[] = {
      R"({"type":"system","uuid":"x","sessionId":"s","timestamp":"2025-03-01T10:00:00Z","content":"c"})",
      R"({"uuid":"x","sessionId":"s","timestamp":"2025-03-01T10:00:00Z","message":{"content":"c"}})",
      R"({"type":"User","uuid":"x","sessionId":"s","timestamp":"2025-03-01T10:00:00Z","message":{"content":"c"}})",
      R"({"type":"user","sessionId":"s","timestamp":"2025-03-01T10:00:00Z","message":{"content":"c"}})",
      R"({"type":"user","uuid":"x","timestamp":"2025-03-01T10:00:00Z","message":{"content":"c"}})",
      R"({"type":"user","uuid":"x","sessionId":"s","message":{"content":"c"}})",
      R"({"type":"user","uuid":"x","sessionId":"s","timestamp":"2025-03-01","message":{"content":"c"}})",
      R"({"type":"user","uuid":"x","sessionId":"s","timestamp":"2025-03-01T10:00:00","message":{"content":"c"}})",
      // Outside the range of 64-bit nanoseconds: skipped, never wrapped.
      R"({"type":"user","uuid":"x","sessionId":"s","timestamp":"2300-01-01T00:00:00Z","message":{"content":"c"}})",
      R"({"type":"user","uuid":"x","sessionId":"s","timestamp":"1600-01-01T00:00:00Z","message":{"content":"c"}})",
      user_line("x", R"("  \n\t ")"),
      user_line("x", R"("\u001b[31m\u001b[0m")"),
      user_line("x", "[]"),
      user_line("x", R"([{"type":"image","source":{}}])"),
      user_line("x", "42"),
      R"({"type":"summary","uuid":"x","sessionId":"s","timestamp":"2025-03-01T10:00:00Z"})",
      R"({"type":"assistant","uuid":"x","sessionId":"s","timestamp":"2025-03-01T10:00:00Z"})",
  };
  // One capture spans all the lines, so a single warning from any of them fails the check at the
  // end.
  LogCapture logs;
  for (const auto& line : lines) {
    EXPECT_TRUE(parse(user_line("a", "\"1\"") + "\n" + line + "\n" + user_line("b", "\"2\"")).size() == 2) << line;
    const auto records = parse(user_line("a", "\"1\"") + "\n" + line + "\n" + user_line("b", "\"2\""));
    // The numbers 0 and 1 have no gap between them, so a skipped line uses up no sequence number.
    EXPECT_EQ(records[0].sequence_num, 0u);
    EXPECT_EQ(records[1].sequence_num, 1u);
  }
  EXPECT_TRUE(logs.events().empty());
}

TEST(ParseLines, RecordFields) {
  // The first line sets every optional field; the second leaves them out or null. The second also
  // has a summary next to a message, and a time with a space for the "T" and a small "z", which is
  // accepted.
  const std::string text =
      R"({"parentUuid":"p0","isSidechain":true,"cwd":"/home/dev/work/webapp/src","sessionId":"s9",)"
      R"("type":"assistant","uuid":"u1","timestamp":"2025-03-01T10:00:00.123456789+02:00","agentId":"b2",)"
      R"("message":{"model":"tovran-main-4","content":"hi \u001b[1mthere\u001b[0m"}})"
      "\n"
      R"({"parentUuid":null,"isSidechain":null,"sessionId":"s9","type":"summary","uuid":"u2",)"
      R"("timestamp":"2025-03-01 08:00:00z","summary":"Fixed the build","message":{"content":"ignored"}})";
  // The path itself carries the agent id 7f3a. The first line's own agentId, b2, takes precedence
  // over it, and the second line, having none, falls back to it.
  const auto records = parse(text, untagged(), "/p/-home-dev-webapp/s9/subagents/agent-7f3a.jsonl");
  ASSERT_EQ(records.size(), 2u);
  const auto& a = records[0];
  EXPECT_EQ(a.uuid, "u1");
  EXPECT_EQ(a.parent_uuid, "p0");
  EXPECT_EQ(a.content, "hi there");
  EXPECT_EQ(a.project, "webapp");
  EXPECT_EQ(a.session_id, "s9");
  // Times are converted to UTC with all nine fraction digits kept: 10:00 at +02:00 becomes 08:00Z.
  EXPECT_EQ(a.timestamp.to_rfc3339(), "2025-03-01T08:00:00.123456789Z");
  EXPECT_EQ(a.message_type, MessageType::Assistant);
  EXPECT_EQ(a.model, "tovran-main-4");
  EXPECT_EQ(a.cwd, "/home/dev/work/webapp/src");
  EXPECT_TRUE(a.is_sidechain);
  EXPECT_EQ(a.agent_id, "b2");
  const auto& b = records[1];
  EXPECT_EQ(b.parent_uuid, std::nullopt);
  EXPECT_FALSE(b.is_sidechain);
  EXPECT_EQ(b.message_type, MessageType::Summary);
  // A summary record takes its text from the summary member and ignores message.
  EXPECT_EQ(b.content, "Fixed the build");
  EXPECT_EQ(b.project, "subagents");  // no cwd: the folder holding the file
  EXPECT_EQ(b.cwd, std::nullopt);
  EXPECT_EQ(b.model, std::nullopt);
  EXPECT_EQ(b.agent_id, "7f3a");
  EXPECT_FALSE(b.has_error);
  EXPECT_TRUE(b.tools_mentioned.empty());
  EXPECT_EQ(b.sequence_num, 1u);

  const auto plain = parse(user_line("x", "\"c\""), untagged(), "/p/-home-dev-webapp/s1.jsonl");
  EXPECT_EQ(plain[0].project, "-home-dev-webapp");
  EXPECT_EQ(plain[0].agent_id, std::nullopt);
  // A bare file name has no folder to take the project from.
  EXPECT_EQ(parse(user_line("x", "\"c\""), untagged(), "s1.jsonl")[0].project, "unknown");
}

// The name is sought from the end of the path, passing over build and source folders, hidden
// names, one-letter names and names that are not UTF-8. "/home/dev/x/node_modules/.bin" passes
// .bin, node_modules and x and gives dev. If nothing is left, the last name is used after all, so
// "/x/src" gives src; if that is ".." or not UTF-8, the result is "unknown". Backslashes do not
// separate names.
TEST(ProjectRule, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/dev/work/webapp", "webapp"},  {"/home/dev/work/webapp/src", "webapp"},
      {"/home/dev/x/node_modules/.bin", "dev"}, {"/srv/src", "srv"},
      {"/x/src", "src"},                    {"/", "unknown"},
      {"", "unknown"},                      {"/a/b/..", "unknown"},
      {"/x/src/..", "unknown"},             {"//home//dev///", "dev"},
      {"/home/dev/./lib/./target", "dev"},  {"rel/app/bin", "app"},
      {"/x/.git", ".git"},                  {"/a/b", "b"},
      {"/q/z/\xFF\xFE", "unknown"},         {"/home/dev/ab/\xFF", "ab"},
      {"C:\\Users\\dev", "C:\\Users\\dev"},
  };
  for (const auto& [cwd, project] : cases) EXPECT_EQ(project_from_cwd(cwd), project) << cwd;
}

// An id needs three things: a folder named exactly subagents somewhere above the file, a name
// starting with "agent-", and the .jsonl extension. An empty id after the dash is still an id,
// distinct from having none.
TEST(AgentId, FromPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/p/s/subagents/agent-7f3a.jsonl", "7f3a"},
      {"/p/subagents/deeper/agent-x.jsonl", "x"},
      {"/p/subagents/agent-.jsonl", ""},
      {"/p/other/agent-7f3a.jsonl", std::nullopt},
      {"/p/subagents/agent-7f3a.json", std::nullopt},
      {"/p/subagents/agent.jsonl", std::nullopt},
      {"/p/subagentsx/agent-a.jsonl", std::nullopt},
      {"/p/subagents/agent-\xFF.jsonl", std::nullopt},
      {"subagents/agent-a.jsonl", "a"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(agent_id_from_path(path), id) << path;
}

// Flattening of content blocks, through whole lines.
struct BlockCase {
  // Printed with each failed check, since the table's cases share the same lines of code.
  const char* what;
  // Only a pointer: a string built at run time must outlive the case that refers to it.
  const char* content;
  std::string text;
  // In call order with repeats kept; merging happens later, and only when tagging is on.
  std::vector<std::string> tools;
  bool has_error = false;
};

void check_blocks(const BlockCase& c, const Config& config, bool full = false) {
  json::Document doc;
  auto root = doc.parse(c.content);
  // A failed assertion returns from this helper only, so the caller's remaining cases still run.
  ASSERT_TRUE(root) << c.what;
  const FlattenedContent flat = flatten_message_content(*root, full, config);
  EXPECT_EQ(flat.text, c.text) << c.what;
  EXPECT_EQ(flat.tool_names, c.tools) << c.what;
  EXPECT_EQ(flat.has_error, c.has_error) << c.what;
}

// Parts are joined by newlines, and a block that yields no part adds no line. A null input is a
// value and gives a part, while an absent input gives none, though the call is counted either way.
// An error result keeps its mark even when empty, whereas a blank ordinary result disappears.
// Unlike the members of the line itself, a repeated key inside a block is accepted.
TEST(Flatten, ContentBlocks) {
  const BlockCase cases[] = {
      {"string content", R"("just text")", "just text", {}},
      {"null content", "null", "", {}},
      {"number content", "7", "", {}},
      {"object content", R"({"type":"text","text":"a"})", "", {}},
      {"text and tool call",
       R"([{"type":"text","text":"Let me look."},{"type":"tool_use","id":"t","name":"Bash","input":{"description":"list","command":"ls"}}])",
       "Let me look.\n[Bash] {\"command\":\"ls\",\"description\":\"list\"}", {"Bash"}},
      {"nested input keys sorted, non-ASCII kept",
       R"([{"type":"tool_use","name":"Edit","input":{"z":[{"b":1,"a":"é\n"}],"a":null,"m":1.5}}])",
       "[Edit] {\"a\":null,\"m\":1.5,\"z\":[{\"a\":\"é\\n\",\"b\":1}]}", {"Edit"}},
      {"tool call without input", R"([{"type":"tool_use","name":"Read"}])", "", {"Read"}},
      {"tool call with null input", R"([{"type":"tool_use","name":"Read","input":null}])", "[Read] null", {"Read"}},
      {"tool call without a name", R"([{"type":"tool_use","input":{}},{"type":"tool_use","name":5,"input":{}}])", "", {}},
      {"two calls of one tool", R"([{"type":"tool_use","name":"Read"},{"type":"tool_use","name":"Read"}])", "",
       {"Read", "Read"}},
      {"error result, empty", R"([{"type":"tool_result","is_error":true,"content":""}])", "[error] ", {}, true},
      {"is_error as a string", R"([{"type":"tool_result","is_error":"true","content":""}])", "", {}},
      {"result list joined by spaces",
       R"([{"type":"tool_result","content":[{"type":"text","text":"a"},{"type":"image"},{"text":5},{"type":"text","text":"b"}]}])",
       "[result] a b", {}},
      {"blank result gives nothing", R"([{"type":"tool_result","content":" \n "}])", "", {}},
      {"result of another kind", R"([{"type":"tool_result","content":{"text":"x"}}])", "", {}},
      {"thinking, empty", R"([{"type":"thinking","thinking":""}])", "[thinking] ", {}},
      {"empty first text keeps its line", R"([{"type":"text","text":""},{"type":"text","text":"a"}])", "\na", {}},
      {"unknown and malformed blocks", R"([1,"s",null,{"text":"no type"},{"type":5},{"type":"image"},{"type":"text","text":3},{"type":"thinking"}])", "", {}},
      {"empty list", "[]", "", {}},
      {"last repeated key wins inside a block", R"([{"type":"text","text":"old","text":"new"}])", "new", {}},
  };
  for (const auto& c : cases) check_blocks(c, untagged());
}

TEST(Flatten, ToolTextsAreCutUnlessFull) {
  Config config = untagged();
  const std::string long_result(5000, 'r');
  const std::string content = R"([{"type":"tool_result","content":")" + long_result + R"("}])";
  // The ellipsis counts towards the limit but the "[result] " mark does not: 1999 characters and
  // the ellipsis make the default limit of 2000.
  check_blocks({"cut result", content.c_str(), "[result] " + std::string(1999, 'r') + "…", {}}, config);
  check_blocks({"full result", content.c_str(), "[result] " + long_result, {}}, config, true);

  config.limits.tool_input_max_chars = 10;
  const char* input = R"([{"type":"tool_use","name":"Bash","input":{"command":"make all"}}])";
  // Nine characters of the serialized input and the ellipsis make 10. The cut is made on the JSON
  // text, so what remains need not be valid JSON.
  check_blocks({"cut input", input, "[Bash] {\"command…", {"Bash"}}, config);
  check_blocks({"full input", input, "[Bash] {\"command\":\"make all\"}", {"Bash"}}, config, true);

  // A limit of 0 keeps nothing: no part, but the call is still counted.
  config.limits.tool_input_max_chars = 0;
  config.limits.tool_result_max_chars = 0;
  check_blocks({"zero input limit", input, "", {"Bash"}}, config);
  check_blocks({"zero result limit", content.c_str(), "", {}}, config);
  // The mark is not subject to the limit, so an error stays visible with its text gone.
  check_blocks({"zero limit, error result", R"([{"type":"tool_result","is_error":true,"content":"boom"}])",
                "[error] ", {}, true},
               config);

  // A string content is never cut.
  const std::string huge = "\"" + std::string(10000, 'x') + "\"";
  // Both limits are still 0 here, so the full 10000 characters show that neither applies to string
  // content.
  check_blocks({"string content", huge.c_str(), std::string(10000, 'x'), {}}, config);
}

TEST(Tagging, MergesToolNamesWhenOn) {
  // The text names bash and the blocks call it too, and Read is called twice, so both ways of
  // producing a duplicate are covered.
  const std::string line = user_line(
      "t", R"([{"type":"text","text":"I ran cargo build in bash and it failed"},{"type":"tool_use","name":"Read","input":{}},{"type":"tool_use","name":"bash","input":{}},{"type":"tool_use","name":"Read","input":{}},{"type":"tool_result","is_error":true,"content":"x"}])");
  Config tagged;
  const auto on = parse(line, tagged);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].technologies, std::vector<std::string>{"rust"});
  EXPECT_TRUE(on[0].has_error);
  // The content's tool tags first (here "bash"), then each called tool once.
  EXPECT_EQ(on[0].tools_mentioned, (std::vector<std::string>{"bash", "Read"}));

  const auto off = parse(line, untagged());
  EXPECT_TRUE(off[0].technologies.empty());
  EXPECT_TRUE(off[0].code_languages.empty());
  EXPECT_FALSE(off[0].has_code);
  EXPECT_TRUE(off[0].has_error);  // from the error result
  // Without tagging there is no merging: the names are the calls as they came, repeats included.
  EXPECT_EQ(off[0].tools_mentioned, (std::vector<std::string>{"Read", "bash", "Read"}));

  const auto code = parse(user_line("c", R"("```rust\nfn main() {}\n```")"), tagged);
  EXPECT_TRUE(code[0].has_code);
  EXPECT_EQ(code[0].code_languages, std::vector<std::string>{"rust"});
}

}  // namespace
}  // namespace threadseek
