// The request loop, the routing, the catalogue and the tools, driven through
// whole request lines against a stand-in conversation index.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/index_update.h"
#include "threadseek/mcp/allocator.h"
#include "threadseek/base/config.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/index/lock.h"
#include "threadseek/testing/child.h"
#include "threadseek/views/result_format.h"
#include "threadseek/base/dates.h"

namespace threadseek::mcp {
namespace {

namespace json = sorbix::json;
using testing::FakeConversations;

// As in the program: a write to a closed pipe fails with EPIPE.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
using testing::serve_text;

struct ServerFixture : ::testing::Test {
  testing::TempHome home;
  FakeConversations* fake = nullptr;
  McpServer server{home.cache(), [this] {
                     auto f = std::make_unique<FakeConversations>();
                     fake = f.get();
                     return f;
                   }()};

  // One request line in, the reply line out ("" when there is none).
  std::string exchange(std::string_view line) {
    auto served = serve_text(server, std::string(line) + "\n");
    EXPECT_TRUE(served.outcome.has_value()) << served.outcome.error().message();
    if (!served.output.empty()) {
      EXPECT_EQ(served.output.back(), '\n');
      served.output.pop_back();
      EXPECT_EQ(served.output.find('\n'), std::string::npos) << "one line per reply";
    }
    return served.output;
  }

  // The text of a tool result reply, checking its shape.
  std::string tool_text(std::string_view name, std::string_view arguments, bool expect_error = false) {
    const std::string reply = exchange(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", name, arguments));
    auto parsed = json::parse(reply);
    EXPECT_TRUE(parsed.has_value()) << reply;
    if (!parsed) return {};
    const json::Value* result = parsed->find("result");
    EXPECT_NE(result, nullptr) << reply;
    if (!result) return {};
    const json::Value* flag = result->find("isError");
    EXPECT_EQ(flag != nullptr, expect_error) << reply;
    return std::string(*(*result->find("content")->as_array())[0].find("text")->as_string());
  }

  // The message of an error reply with code -32603.
  std::string tool_failure(std::string_view name, std::string_view arguments) {
    const std::string reply = exchange(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", name, arguments));
    auto parsed = json::parse(reply);
    EXPECT_TRUE(parsed.has_value()) << reply;
    const json::Value* error = parsed ? parsed->find("error") : nullptr;
    EXPECT_NE(error, nullptr) << reply;
    if (!error) return {};
    EXPECT_EQ(error->find("code")->as_i64(), kInternalErrorCode);
    return std::string(*error->find("message")->as_string());
  }
};

TEST_F(ServerFixture, CatalogueAndInitializeMatchTheGoldenLinesByteForByte) {
  const std::string init = testing::golden("initialize_result.json");
  const std::string tools = testing::golden("tools_list_result.json");
  for (std::string_view params : {"", R"(,"params":{"protocolVersion":"2099-01-01","clientInfo":{"name":"x"}})"}) {
    EXPECT_EQ(exchange(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize"{}}})", params)) + "\n",
              R"({"jsonrpc":"2.0","id":1,"result":)" + init.substr(0, init.size() - 1) + "}\n");
  }
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"abc"}})") + "\n",
            R"({"jsonrpc":"2.0","id":2,"result":)" + tools.substr(0, tools.size() - 1) + "}\n");
}

TEST_F(ServerFixture, ExchangeTable) {
  struct Case {
    std::string request;
    std::string reply;  // "" when no reply is expected
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"1.0","id":"s","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","id":"s","result":null})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications/"})", R"({"jsonrpc":"2.0","id":5,"result":null})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"$/cancelRequest"})", R"({"jsonrpc":"2.0","id":5,"result":null})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Unknown method: notifications"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"$"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Unknown method: $"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"Initialize"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Unknown method: Initialize"}})"},
      // The methods of the advertised capabilities answer, with nothing to list.
      {R"({"jsonrpc":"2.0","id":0,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":0,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"resources/templates/list","params":{}})",
       R"({"jsonrpc":"2.0","id":0,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"prompts/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":0,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"logging/setLevel","params":{"level":"debug"}})",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Unknown method: Ping"}})"},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: missing field `method` at line 1 column 23"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 47"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"invalid type: null, expected struct CallToolRequest"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":["reindex"]})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"invalid length 1, expected struct CallToolRequest with 2 elements"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":["reindex",{},3]})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"invalid length 3, expected fewer elements in array"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"missing field `name`"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"Reindex"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Unknown tool: Reindex","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"reindex "}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Unknown tool: reindex ","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(exchange(c.request), c.reply);
  }
}

TEST_F(ServerFixture, LinesAreAnsweredInOrderAndBlankLinesSkipped) {
  const std::string input =
      "\n   \n\r\n"
      R"({"jsonrpc":"2.0","id":1,"method":"notifications/x"})"
      "\n\t\n"
      R"(["2.0",2,"notifications/y",null])"
      "\r\nnot json\n"
      R"({"jsonrpc":"2.0","id":3,"method":"notifications/z"})";  // no final line feed
  auto served = serve_text(server, input);
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_EQ(served.output,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":null}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: expected ident at line 1 column 2\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":null}\n");
}

TEST_F(ServerFixture, DeepNestingAndInvalidUtf8AreParseErrorsAndTheLoopGoesOn) {
  const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(100000, '[');
  auto served = serve_text(server, deep + "\n");
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_NE(served.output.find("Parse error: recursion limit exceeded"), std::string::npos) << served.output;

  // A stray byte inside a string, a lone continuation byte, a cut sequence at
  // the end of the line: each line gets its parse error, the next is answered.
  served = serve_text(server,
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xC3\"}\n"
                      "\x80\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"} \xE2\x82\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\n");
  ASSERT_TRUE(served.outcome.has_value()) << served.outcome.error().message();
  EXPECT_EQ(served.output,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid UTF-8 at line 1 column 35\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid UTF-8 at line 1 column 1\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid UTF-8 at line 1 column 42\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
}

TEST_F(ServerFixture, WriteFailureEndsTheLoop) {
  FILE* in = ::tmpfile();
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
  std::fwrite(line.data(), 1, line.size(), in);
  std::fflush(in);
  std::rewind(in);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto outcome = server.serve(::fileno(in), fds[1]);  
  ::close(fds[1]);
  std::fclose(in);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "Broken pipe (os error 32)");
}

// The result block of `r` at `position` as the tool shows it by default.
std::string block(const SearchResult& r, std::uint64_t position, std::uint64_t truncate = 300) {
  return format_search_result(r, position, DisplayOptions{.truncate_length = truncate});
}

SearchResult result_of(SearchHit h) {
  return SearchResult::from_hit(std::move(h), 1);
}

TEST_F(ServerFixture, SearchToolDefaultsAndTexts) {
  const std::string long_text(1000, 'x');
  fake->search_results = {result_of(testing::hit("u1", "s1", long_text)), result_of(testing::hit("u2", "s2", "b")),
                          result_of(testing::hit("u3", "s2", "c"))};  // a second hit of s2 is dropped
  const std::string two = block(fake->search_results[0], 0) + "\n" + block(fake->search_results[1], 1);
  EXPECT_NE(two.find(std::string(299, 'x') + "\u2026\n"), std::string::npos);
  EXPECT_EQ(tool_text("search_conversations", R"({"query":"docker"})"), two);
  ASSERT_EQ(fake->searches.size(), 1u);
  EXPECT_EQ(fake->searches[0].query, "docker");
  // The results wanted, with the filter the search applies as it collects.
  EXPECT_EQ(fake->searches[0].limit, 10u);
  EXPECT_NE(fake->searches[0].filter, nullptr);
  EXPECT_EQ(fake->searches[0].sort_by, SortOrder::Relevance);
  EXPECT_FALSE(fake->searches[0].after.has_value());
  EXPECT_EQ(fake->windows[0], (std::pair<std::uint64_t, std::uint64_t>{2, 2}));

  // Lenient numbers, -C as the default of -B / -A, +more when the limit is reached.
  EXPECT_EQ(tool_text("search_conversations",
                      R"({"query":"q","-C":5,"-A":1,"limit":1,"sort_by":"date_desc","truncate_length":0})"),
            block(fake->search_results[0], 0, 0) + "\n+more: limit=1\n");
  EXPECT_EQ(fake->windows[1], (std::pair<std::uint64_t, std::uint64_t>{5, 1}));
  EXPECT_EQ(fake->searches[1].sort_by, SortOrder::DateDesc);
  EXPECT_EQ(fake->searches[1].limit, 1u);
  EXPECT_EQ(tool_text("search_conversations",
                      R"({"query":"q","limit":-3,"-C":2.0,"sort_by":"date-desc","truncate_length":"5"})"),
            two);
  EXPECT_EQ(fake->searches.back().limit, 10u);
  EXPECT_EQ(fake->windows.back(), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  EXPECT_EQ(fake->searches.back().sort_by, SortOrder::Relevance);

  // Thinking blocks are shown only when asked for.
  fake->search_results = {result_of(testing::hit("u9", "s9", "[thinking] hmm"))};
  EXPECT_EQ(tool_text("search_conversations", R"({"query":"q"})").find("hmm"), std::string::npos);
  EXPECT_NE(tool_text("search_conversations", R"({"query":"q","include":["thinking",3]})").find("hmm"),
            std::string::npos);

  fake->stale = {3, 4};
  fake->search_results = {result_of(testing::hit("u1", "s1", "a")), result_of(testing::hit("u2", "tmp-x", "b"))};
  fake->search_results[1].hit.project = "tmp-x";
  EXPECT_EQ(tool_text("search_conversations",
                      R"({"query":"q\"x","debug":true,"exclude_projects":["proj"],"exclude_patterns":"[\"^tmp\"]"})"),
            "DEBUG: query=Some(String(\"q\\\"x\")), -B=2, -A=2, limit=10, exclude_projects=[\"proj\"], "
            "patterns=[\"^tmp\"]\n\n"
            "Excluding: 1 projects, 1 patterns\n"
            "Note: index is stale (3 modified, 4 new files). Call reindex tool for fresher results.\n"
            "No results found.\n");
  EXPECT_EQ(tool_text("search_conversations", R"({"query":"q","limit":0})"),
            "Note: index is stale (3 modified, 4 new files). Call reindex tool for fresher results.\n"
            "No results found.\n");
}

TEST_F(ServerFixture, SearchToolCapsTheLimitAndRefusesHugeQueries) {
  // Above the cap of 1,000 the "+more" line compares with the capped limit.
  for (int i = 0; i < 1001; ++i) {
    fake->search_results.push_back(result_of(testing::hit(fmt::format("u{}", i), fmt::format("s{}", i), "x")));
  }
  std::string text = tool_text("search_conversations", R"({"query":"q","limit":5000})");
  EXPECT_TRUE(text.ends_with("\n+more: limit=1000\n")) << text.substr(text.size() - 100);
  EXPECT_EQ(fake->searches.back().limit, 1000u);
  text = tool_text("search_conversations", R"({"query":"q","limit":1000})");
  EXPECT_TRUE(text.ends_with("\n+more: limit=1000\n"));

  // A query above a bound is a tool error and never reaches the index; at
  // the bounds it does.
  struct Case {
    std::string query;
    std::string error;  // "" when the search runs
  };
  std::string words;
  for (int i = 0; i < 1024; ++i) words += "w" + std::to_string(i) + " ";
  const Case cases[] = {
      {std::string(65536, 'x'), ""},
      {std::string(65537, 'x'), "Query too long: 65537 bytes (at most 65536)"},
      {std::string(65537, ' '), "Query too long: 65537 bytes (at most 65536)"},
      {words, ""},
      {words + "one-more", "Query has too many terms: 1026 (at most 1024)"},
      {"\"" + words + "x\"", "Query has too many terms: 1025 (at most 1024)"},
  };
  for (const Case& c : cases) {
    const std::size_t searches = fake->searches.size();
    json::Value object = json::Value::object();
    object.set("query", json::Value(c.query));
    const std::string arguments = json::to_string(object);
    if (c.error.empty()) {
      tool_text("search_conversations", arguments);
      EXPECT_EQ(fake->searches.size(), searches + 1) << c.query.size();
    } else {
      EXPECT_EQ(tool_text("search_conversations", arguments, true), c.error);
      EXPECT_EQ(fake->searches.size(), searches);
    }
  }
}

TEST_F(ServerFixture, SearchToolExcludesWhatAPatternGaveUpOn) {
  fake->search_results = {result_of(testing::hit("u1", "s1", "a")), result_of(testing::hit("u2", "s2", "b"))};
  fake->search_results[0].hit.project_path = "/home/" + std::string(40, 'a') + "bc";
  const std::string text =
      tool_text("search_conversations", R"({"query":"q","exclude_patterns":["^/home/(a|a)*b$","^zzz"]})");
  EXPECT_EQ(text,
            "Excluding: 0 projects, 2 patterns\n"
            "Note: exclude pattern '^/home/(a|a)*b$' gave up (match limit reached); the results it could not check "
            "were left out.\n" +
                block(fake->search_results[1], 0));
}

TEST_F(ServerFixture, SearchToolLeavesOutTheLiveSession) {
  const auto projects = home.path() / ".tovran" / "projects" / "-p";
  std::filesystem::create_directories(projects);
  { std::ofstream(projects / "old.jsonl") << "\n"; }
  { std::ofstream(projects / "live.jsonl") << "\n"; }
  std::filesystem::last_write_time(projects / "old.jsonl",
                                   std::filesystem::last_write_time(projects / "live.jsonl") - std::chrono::hours(1));
  fake->newest = projects / "live.jsonl";  // the count and the newest log come from the index's side
  fake->search_results = {result_of(testing::hit("u1", "live", "a")), result_of(testing::hit("u2", "old", "b"))};
  EXPECT_EQ(tool_text("search_conversations", R"({"query":"q"})"), block(fake->search_results[1], 0));
  EXPECT_EQ(tool_text("search_conversations", R"({"query":"q","include":["current_session"]})"),
            block(fake->search_results[0], 0) + "\n" + block(fake->search_results[1], 1));
}

TEST_F(ServerFixture, SearchToolErrors) {
  EXPECT_EQ(tool_failure("search_conversations", R"({"limit":3})"), "Missing 'query' parameter");
  EXPECT_EQ(tool_failure("search_conversations", R"({"query":"q","exclude_patterns":null})"),
            "'exclude_patterns' must be an array of strings");
  EXPECT_EQ(tool_failure("search_conversations", R"({"query":"q","exclude_patterns":"[1"})"),
            "parsing 'exclude_patterns' from '[1'");
  EXPECT_TRUE(tool_text("search_conversations", R"({"query":"q","exclude_patterns":["(a"]})", true)
                  .starts_with("invalid exclude pattern '(a': "));
  EXPECT_EQ(tool_text("search_conversations", R"({"query":"q","after":"2024-05-01T10:00:00"})", true),
            "Invalid date '2024-05-01T10:00:00': use YYYY-MM-DD or ISO 8601");
  tool_text("search_conversations", R"({"query":"q","after":"2024-05-01T10:00:00+02:00","before":"2024-05-02"})");
  ASSERT_FALSE(fake->searches.empty());
  EXPECT_EQ(fake->searches.back().after->into_timestamp_secs(), 1714521600 + 8 * 3600);
  EXPECT_EQ(fake->searches.back().before->into_timestamp_secs(), 1714521600 + 86400);
  fake->failure = "Syntax Error: x";
  EXPECT_EQ(tool_failure("search_conversations", R"({"query":"q"})"), "Syntax Error: x");
}

TEST_F(ServerFixture, SessionTools) {
  EXPECT_EQ(tool_failure("get_session_messages", R"("abc")"), "Missing 'session_id' parameter");
  EXPECT_EQ(tool_text("get_session_messages", R"({"session_id":"s1"})", true), "No messages found for session s1");
  for (int i = 0; i < 60; ++i) {
    ConversationMessage m;
    m.uuid = fmt::format("m{:02}", i);
    m.content = fmt::format("text {} {}", i, std::string(20, 'z'));
    m.sequence_num = static_cast<std::uint64_t>(i);
    m.project = "proj";
    m.timestamp = *sorbix::DateTime::from_timestamp_secs(1714521600 + i);
    fake->loaded.messages.push_back(m);
  }
  auto view = [&](SessionViewOptions options) {
    return render_session_view(fake->loaded.messages, fake->loaded.source_path, options,
                               DisplayOptions{.truncate_length = options.truncate, .include_thinking = true,
                                              .include_tools = true});
  };
  // Wrongly typed counts take their defaults: offset 0, limit 50, context 10.
  EXPECT_EQ(tool_text("get_session_messages", R"({"session_id":"s1","limit":"20","offset":-5,"-C":3.0})"),
            view({.session_id = "s1", .center_on = std::nullopt, .ctx_before = 10, .ctx_after = 10, .offset = 0, .limit = 50, .truncate = 0}));
  EXPECT_EQ(tool_text("get_session_messages",
                      R"({"session_id":"s1","-C":3,"-B":1,"center_on":"m30","truncate_length":7})"),
            view({.session_id = "s1", .center_on = "m30", .ctx_before = 1, .ctx_after = 3, .offset = 0, .limit = 50, .truncate = 7}));

  EXPECT_EQ(tool_failure("summarize_session", "null"), "Missing 'session_id' parameter");
  fake->session_hits = {testing::hit("a", "s", std::string(10, 'x')), testing::hit("b", "s", ""),
                        testing::hit("c", "s", std::string(5, 'y'))};
  const std::string task =
      "\n\nTask(\n  subagent_type: \"general-purpose\",\n  model: \"sprig\",\n  prompt: \"Summarize session s9:\n"
      "1. Call get_session_messages(session_id=\\\"s9\\\")\n"
      "2. If output ends with '+more: offset=N', call again with that offset\n"
      "3. Repeat until no '+more' appears\n"
      "4. Return a concise summary: topic, key decisions, outcome\"\n)";
  EXPECT_EQ(tool_text("summarize_session", R"({"session_id":"s9"})"), "Session s9: 3 messages, ~3 tokens" + task);
  fake->session_hits = {testing::hit("a", "s", std::string(600003, 'x'))};
  EXPECT_EQ(tool_text("summarize_session", R"({"session_id":"s9"})"), "Session s9: 1 messages, ~150000 tokens" + task);
  fake->session_hits = {testing::hit("a", "s", std::string(600004, 'x'))};
  EXPECT_EQ(tool_text("summarize_session", R"({"session_id":"s9"})"),
            "Session s9: 1 messages, ~150001 tokens (large - may need multiple agents)" + task);

  for (std::string_view bad : {R"({"ids":[]})", R"({"ids":"abc"})", R"({"ids":[1,2]})", "{}"}) {
    EXPECT_EQ(tool_text("get_messages", bad, true), "No message IDs provided");
  }
  EXPECT_EQ(tool_text("get_messages", R"({"ids":["zz"]})"), "No messages found for provided IDs");
  SearchHit h1 = testing::hit("0123456789abcdef", "s", "line one\nline two", 1714521600 + 3600 + 120);
  h1.message_type = MessageType::Assistant;
  SearchHit h2 = testing::hit("abcdefg\xC3\xA9", "s", "\xC3\xA9");  // the 8th byte is inside a character
  fake->id_hits = {h1, h2};
  EXPECT_EQ(tool_text("get_messages", R"({"ids":["0123",5,"abc"]})"),
            "\U0001F4AC 01234567 \U0001F4C5 2024-05-01 01:02 [Assistant]\nline one\nline two\n\n"
            "\U0001F4AC abcdefg \U0001F4C5 2024-05-01 00:00 [User]\n\xC3\xA9\n\n");
  EXPECT_EQ(fake->id_requests.back(), (std::vector<std::string>{"0123", "abc"}));
}

TEST_F(ServerFixture, ReindexTakesTheLockAndReportsCounts) {
  fake->reindex_counts = {2, 5};
  EXPECT_EQ(tool_text("reindex", R"({"full":"true"})"), "Incremental update: 2 stale + 5 new files reindexed");
  EXPECT_EQ(fake->reindexes, std::vector<bool>{false});

  // A full rebuild is the index's own business (it builds the new index
  // aside and swaps it in, see LiveIndex below): the tool leaves
  // the cache folder to it, so the old index answers until then.
  std::filesystem::create_directories(home.cache() / "sub");
  { std::ofstream(home.cache() / "meta.json") << "{}"; }
  EXPECT_EQ(tool_text("reindex", R"({"full":true})"), "Full rebuild complete");
  EXPECT_EQ(fake->reindexes, (std::vector<bool>{false, true}));
  EXPECT_TRUE(std::filesystem::exists(home.cache() / "meta.json"));

  {
    auto held = IndexLock::acquire(LockKind::Exclusive);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(tool_text("reindex", "{}", true), "Another process is indexing, reindex was not run");
  }
  fake->failure = "opening the index";
  EXPECT_EQ(tool_failure("reindex", "{}"), "opening the index");
  // The lock was given back on the failure path.
  EXPECT_TRUE(IndexLock::acquire(LockKind::Exclusive).has_value());
}

TEST_F(ServerFixture, RespawnRunsTheRunningProgramOnlyAfterTheReplyAndBufferedRequests) {
  std::vector<std::filesystem::path> runs;
  std::string output_at_exec;
  FILE* out = ::tmpfile();
  server.set_respawner([&](const std::filesystem::path& program) {
    runs.push_back(program);
    std::fflush(out);
    return Error("exec refused");
  });
  // A planted program in the current folder is never chosen.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(home.path() / "target" / "release");
  { std::ofstream(home.path() / "target" / "release" / "threadseek") << "#!/bin/sh\n"; }
  std::filesystem::current_path(home.path());
  FILE* in = ::tmpfile();
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"respawn_server","arguments":[1]}})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"notifications/x"})"
                            "\n";
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  auto outcome = server.serve(::fileno(in), ::fileno(out));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], *current_executable());
  std::rewind(out);
  char buffer[1024];
  std::string written(buffer, std::fread(buffer, 1, sizeof buffer, out));
  EXPECT_EQ(written,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Respawning MCP server...","type":"text"}]}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"result":null})"
            "\n");
  std::fclose(in);
  std::fclose(out);
}

TEST(ProcessSupport, ExecutablePathAndArguments) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(std::filesystem::exists(*exe));
  EXPECT_FALSE(exe->native().ends_with(" (deleted)"));
  auto args = process_arguments();
  ASSERT_TRUE(args.has_value());
  ASSERT_FALSE(args->empty());
  EXPECT_EQ(exec_program("/nonexistent/x", {"x"}).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(exec_program("/bin/true", {std::string("a\0b", 3)}).message(), "nul byte found in provided data");
}


std::string log_line(std::string_view uuid, std::string_view text) {
  return fmt::format(R"({{"type":"user","uuid":"{}","sessionId":"s1","timestamp":"2025-03-01T10:00:00Z",)"
                     R"("cwd":"/home/u/proj","message":{{"role":"user","content":"{}"}}}})"
                     "\n",
                     uuid, text);
}

// The output of one tools/call of `name` with `arguments` (a JSON object).
std::string call_tool(McpServer& server, std::string_view name, std::string_view arguments) {
  return testing::serve_text(
             server, fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}",)"
                                 R"("arguments":{}}}}})"
                                 "\n",
                                 name, arguments))
      .output;
}

// The folder of the one project the server tests below write logs into.
std::filesystem::path project_folder(const testing::TempHome& home) {
  auto projects = home.path() / ".tovran" / "projects" / "-home-u-proj";
  std::filesystem::create_directories(projects);
  return projects;
}

// The project folder of `home` holding one log, "a.jsonl", of one message
// ("docker compose up"): where the tests of the running index start.
std::filesystem::path project_with_one_log(const testing::TempHome& home) {
  auto projects = project_folder(home);
  { std::ofstream(projects / "a.jsonl") << log_line("u-1", "docker compose up"); }
  return projects;
}

// The program's own conversation index: the start-up pass, reindex, the
// staleness count and the searcher run for real.
TEST(LiveIndex, StartUpPassReindexAndSearch) {
  testing::TempHome home;
  const auto projects = project_with_one_log(home);
  // Written before its indexing, as a log is: one indexed within the second
  // of its time is counted stale by the next reindex.
  std::filesystem::last_write_time(projects / "a.jsonl",
                                   std::filesystem::last_write_time(projects / "a.jsonl") - std::chrono::minutes(5));
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  EXPECT_TRUE(std::filesystem::exists(home.cache() / "meta.json"));
  EXPECT_TRUE(std::filesystem::exists(home.cache() / "cache-metadata.json"));
  McpServer server(home.cache(), std::move(*conversations));

  auto call = [&](std::string_view name, std::string_view arguments) { return call_tool(server, name, arguments); };
  EXPECT_NE(call("reindex", "{}").find("Incremental update: 0 stale + 0 new files reindexed"), std::string::npos);
  { std::ofstream(projects / "b.jsonl") << log_line("u-2", "kubernetes pods"); }
  EXPECT_NE(call("reindex", "{}").find("Incremental update: 0 stale + 1 new files reindexed"), std::string::npos);
  std::filesystem::create_directories(home.cache() / "left-over");
  EXPECT_NE(call("reindex", R"({"full":true})").find("Full rebuild complete"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.cache() / "left-over"));
  EXPECT_TRUE(std::filesystem::exists(home.cache() / "index.lock"));
  EXPECT_TRUE(std::filesystem::exists(home.cache() / "meta.json"));
  // The reopened searcher sees what the rebuild indexed.
  const std::string found = call("search_conversations", R"({"query":"kubernetes","include":["current_session"]})");
  EXPECT_NE(found.find("kubernetes pods"), std::string::npos) << found;
  EXPECT_NE(call("get_messages", R"({"ids":["u-2"]})").find("kubernetes pods"), std::string::npos);
  EXPECT_NE(call("get_session_messages", R"({"session_id":"s1"})").find("docker compose up"), std::string::npos);
}


// A reindex after a log grew by a line: the searcher takes the commit at
// once (its reader keeps the segments the commit did not change), finds the
// new line, finds each of the log's earlier messages (replaced by the pass)
// once, and counts the session's messages anew.
TEST(LiveIndex, ASearchRightAfterReindexSeesTheGrownLog) {
  testing::TempHome home;
  const auto projects = project_with_one_log(home);
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  Conversations& index = **conversations;
  auto uuids_found = [&](std::string query) {
    SearchOptions options;
    options.query = std::move(query);
    auto found = index.search_with_context(options, 0, 0);
    EXPECT_TRUE(found) << found.error().message();
    std::multiset<std::string> uuids;
    std::uint64_t count = 0;
    for (const SearchResult& result : found.value_or(std::vector<SearchResult>{})) {
      uuids.insert(result.hit.uuid);
      count = result.hit.session_message_count;
    }
    return std::pair(uuids, count);
  };
  EXPECT_EQ(uuids_found("docker"), std::pair(std::multiset<std::string>{"u-1"}, std::uint64_t{1}));
  for (int round = 2; round <= 3; ++round) {
    const std::string uuid = "u-" + std::to_string(round);
    { std::ofstream(projects / "a.jsonl", std::ios::app) << log_line(uuid, "docker swarm " + uuid); }
    auto counted = index.reindex(false);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(*counted, (StaleCounts{1, 0}));
    const auto [uuids, count] = uuids_found("docker");
    std::multiset<std::string> expected{"u-1", "u-2"};
    if (round == 3) expected.insert("u-3");
    EXPECT_EQ(uuids, expected) << "round " << round;
    EXPECT_EQ(count, static_cast<std::uint64_t>(round));
    EXPECT_EQ(uuids_found(uuid).first, std::multiset<std::string>{uuid});
  }
}

// Another process's pass commits and then saves the cache file that the
// stale note is counted from: the server's next search answers from that
// commit at once (its reader's own poll of meta.json comes up to half a
// second later), so that results never lag behind the note. Also after the
// cache folder was emptied and the index built again.
TEST(LiveIndex, ASearchAfterAnotherProcesssPassAnswersFromItsCommit) {
  testing::TempHome home;
  const auto projects = project_with_one_log(home);
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  McpServer server(home.cache(), std::move(*conversations));
  auto search = [&](std::string_view word) {
    return call_tool(server, "search_conversations",
                     fmt::format(R"({{"query":"{}","include":["current_session"]}})", word));
  };
  EXPECT_NE(search("docker").find("docker compose up"), std::string::npos);
  const struct {
    const char* name;
    bool emptied;  // the cache folder emptied first, as "cache clear" does
  } rounds[] = {{"a pass over a new log", false}, {"a build after the cache folder was emptied", true}};
  int n = 1;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    ++n;
    const std::string word = fmt::format("zebrafish{}", n);
    { std::ofstream(projects / fmt::format("{}.jsonl", word)) << log_line(fmt::format("u-{}", n), word); }
    if (round.emptied) {
      auto cache = CacheManager::load(home.cache());
      ASSERT_TRUE(cache);
      ASSERT_TRUE(cache->clear());
    }
    // The other process's pass: one of this process holds no lock the
    // server keeps, as another process's would not.
    ASSERT_TRUE(ensure_index_at_startup(home.cache()));
    const std::string found = search(word);
    EXPECT_NE(found.find(word), std::string::npos) << found;
    EXPECT_NE(search("docker").find("docker compose up"), std::string::npos);
  }
}

// The staleness of the program's own index, call after call: the kept cache
// and the watched listing give what a fresh listing and a fresh read of the
// cache file would, whatever changed in between (also the cache file itself,
// written by another process).
TEST(LiveIndex, StalenessStaysExactAcrossCalls) {
  testing::TempHome home;
  const auto projects = project_folder(home);
  const auto now = std::filesystem::file_time_type::clock::now();
  auto write = [&](const char* name, std::string_view uuid, std::chrono::minutes age) {
    { std::ofstream(projects / name, std::ios::app) << log_line(uuid, "text"); }
    std::filesystem::last_write_time(projects / name, now - age);
  };
  write("a.jsonl", "u-a", std::chrono::minutes(30));
  write("b.jsonl", "u-b", std::chrono::minutes(20));
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  Conversations& index = **conversations;
  auto expect = [&](std::string_view newest, StaleCounts counts) {
    for (int call = 0; call < 2; ++call) {
      auto staleness = index.staleness();
      ASSERT_TRUE(staleness) << staleness.error().message();
      EXPECT_EQ(staleness->newest, projects / newest);
      EXPECT_EQ(staleness->counts, counts);
    }
  };
  expect("b.jsonl", {0, 0});
  write("a.jsonl", "u-a2", std::chrono::minutes(25));  // grew
  expect("b.jsonl", {1, 0});
  write("c.jsonl", "u-c", std::chrono::minutes(10));  // the new live session
  write("d.jsonl", "u-d", std::chrono::minutes(15));  // not live, not indexed
  expect("c.jsonl", {1, 1});

  // Another process brings the cache up to date with "a" (the file is
  // replaced, so it is read again).
  {
    auto cache = CacheManager::load(home.cache());
    ASSERT_TRUE(cache);
    FileMetadata& entry = cache->metadata().indexed_files.at((projects / "a.jsonl").native());
    entry.size = std::filesystem::file_size(projects / "a.jsonl");
    entry.modified = *file_modified_time(projects / "a.jsonl");
    ASSERT_TRUE(cache->save());
  }
  expect("c.jsonl", {0, 1});

  // Its own reindex: everything known, and the next count reads the new file.
  auto counted = index.reindex(false);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, (StaleCounts{0, 2}));  // made before the pass: "c" and "d" were new
  expect("c.jsonl", {0, 0});
  std::filesystem::remove(projects / "c.jsonl");
  expect("d.jsonl", {0, 0});
}


// Logs dated ahead of the clock (as a log changed and indexed within one
// second is: its time proves nothing) are proven fresh by their bytes, call
// after call. Rewritten to the same size and time, which changes no
// metadata the server sees, the log is counted modified at once (a count
// that rested on its bytes is not kept), reindexed, and fresh again.
TEST(LiveIndex, ALogProvenByItsBytesIsFreshUntilRewritten) {
  testing::TempHome home;
  const auto projects = project_folder(home);
  const auto ahead = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  auto write = [&](const char* name, std::string_view uuid, std::string_view text, std::chrono::seconds later) {
    { std::ofstream(projects / name) << log_line(uuid, text); }
    std::filesystem::last_write_time(projects / name, ahead + later);
  };
  write("a.jsonl", "u-a", "alphaword compose", std::chrono::seconds(0));
  write("b.jsonl", "u-b", "livewords compose", std::chrono::seconds(60));  // the live session
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  Conversations& index = **conversations;
  auto expect = [&](StaleCounts counts) {
    for (int call = 0; call < 2; ++call) {
      auto staleness = index.staleness();
      ASSERT_TRUE(staleness) << staleness.error().message();
      EXPECT_EQ(staleness->newest, projects / "b.jsonl");
      EXPECT_EQ(staleness->counts, counts);
    }
  };
  expect({0, 0});
  auto counted = index.reindex(false);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, (StaleCounts{0, 0}));
  expect({0, 0});
  write("a.jsonl", "u-a", "bravoword compose", std::chrono::seconds(0));
  expect({1, 0});
  counted = index.reindex(false);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, (StaleCounts{1, 0}));
  SearchOptions options;
  options.query = "bravoword";
  auto found = index.search_with_context(options, 0, 0);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().hit.uuid, "u-a");
  expect({0, 0});
}

// A server gives up its pass's writer and that writer's memory once it has
// built or updated the index: whether it built the index itself or started
// on a built one, a later reindex must still index a grown log and commit
// it, for its own searcher and for the next process.
TEST(LiveIndex, ReindexAfterTheStartUpPassIndexesAndCommits) {
  testing::TempHome home;
  const auto projects = project_folder(home);
  const auto log = projects / "a.jsonl";
  { std::ofstream(log) << log_line("u-0", "docker compose up"); }
  const auto day_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(log, day_ago);
  // As the program's server sets it up (no effect under the sanitizers'
  // allocator).
  prepare_allocator_for_long_run();
  struct Case {
    const char* server;
    const char* word;  // searched for
    const char* text;  // the line appended
  };
  for (const Case& c : {Case{"built the index", "terraform", "terraform plan applied"},
                        Case{"started on the built index", "kubernetes", "kubernetes pods restarted"}}) {
    SCOPED_TRACE(c.server);
    auto conversations = open_conversations(home.cache());
    ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
    McpServer server(home.cache(), std::move(*conversations));
    auto call = [&](std::string_view name, std::string_view arguments) { return call_tool(server, name, arguments); };
    { std::ofstream(log, std::ios::app) << log_line(std::string("u-") + c.word, c.text); }
    std::filesystem::last_write_time(log, day_ago);
    const std::string reindexed = call("reindex", "{}");
    EXPECT_NE(reindexed.find("Incremental update: 1 stale + 0 new files reindexed"), std::string::npos) << reindexed;
    const std::string query = fmt::format(R"({{"query":"{}","include":["current_session"]}})", c.word);
    const std::string seen = call("search_conversations", query);
    EXPECT_NE(seen.find(c.text), std::string::npos) << seen;
    // Committed: another process finds it without indexing anything.
    auto next = open_conversations(home.cache());
    ASSERT_TRUE(next.has_value()) << next.error().message();
    McpServer other(home.cache(), std::move(*next));
    const std::string found = call_tool(other, "search_conversations", query);
    EXPECT_NE(found.find(c.text), std::string::npos) << found;
  }
}

// The session tool's loader keeps the last session read from its log: each
// later call must still give what a fresh read of the log would, whether the
// log grew, was rewritten to the same size and time, appeared after the
// server started or went away (then the index answers).
TEST(LiveIndex, KeptSessionFollowsItsLog) {
  testing::TempHome home;
  const auto projects = project_folder(home);
  const auto log = projects / "sess-1.jsonl";
  { std::ofstream(log) << log_line("u-1", "first words"); }
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  Conversations& index = **conversations;
  auto contents = [&](std::string_view id) -> std::string {
    auto loaded = index.load_session_messages(id);
    if (!loaded) return "error: " + loaded.error().message();
    std::string out = (*loaded)->source_path ? "log:" : "index:";
    for (const ConversationMessage& m : (*loaded)->messages) out += " " + m.content;
    return out;
  };
  EXPECT_EQ(contents("sess-1"), "log: first words");
  EXPECT_EQ(contents("sess-1"), "log: first words");
  { std::ofstream(log, std::ios::app) << log_line("u-2", "then more"); }
  EXPECT_EQ(contents("sess"), "log: first words then more");

  // Rewritten in place to the same size, its time set back: another file all the same.
  const auto time = std::filesystem::last_write_time(log);
  { std::ofstream(log) << log_line("u-1", "FIRST WORDS") << log_line("u-2", "THEN MORE"); }
  std::filesystem::last_write_time(log, time);
  EXPECT_EQ(contents("sess-1"), "log: FIRST WORDS THEN MORE");

  // A log that appears after the start is found; a prefix of two is refused.
  { std::ofstream(projects / "sess-2.jsonl") << log_line("u-3", "second session"); }
  EXPECT_EQ(contents("sess-2"), "log: second session");
  EXPECT_TRUE(contents("sess-").starts_with("error: session id 'sess-' matches 2 files: "));

  // Gone from the logs: the messages the index holds (under the records'
  // own session id), as indexed at the start.
  std::filesystem::remove(log);
  EXPECT_EQ(contents("sess-1"), "index:");
  EXPECT_EQ(contents("s1"), "index: first words");
}


// A project folder moved to another disk and linked back is indexed at
// start, and the running server sees what changes in it; links to "/", to
// the home folder and to a folder above the projects folder are not walked.
TEST(LiveIndex, LinkedInProjectIsFollowedAndLinksUpwardAreNot) {
  testing::TempHome home;
  const auto projects = home.path() / ".tovran" / "projects";
  const auto moved = home.path() / "disk2" / "-home-u-moved";
  std::filesystem::create_directories(projects);
  std::filesystem::create_directories(moved);
  { std::ofstream(moved / "m.jsonl") << log_line("u-m", "kubernetes pods"); }
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(moved / "m.jsonl", now - std::chrono::minutes(3));
  std::filesystem::create_directory_symlink(moved, projects / "-home-u-moved");
  std::filesystem::create_directory_symlink("/", projects / "root");
  std::filesystem::create_directory_symlink(home.path(), projects / "home");
  std::filesystem::create_directory_symlink("../..", projects / "up");
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  Conversations& index = **conversations;
  McpServer server(home.cache(), std::move(*conversations));
  auto call = [&](std::string_view name, std::string_view arguments) { return call_tool(server, name, arguments); };
  const std::string found = call("search_conversations", R"({"query":"kubernetes","include":["current_session"]})");
  EXPECT_NE(found.find("kubernetes pods"), std::string::npos) << found;
  auto staleness = index.staleness();
  ASSERT_TRUE(staleness) << staleness.error().message();
  EXPECT_EQ(staleness->counts, (StaleCounts{0, 0}));

  // Two new logs in the linked folder: the newer is the live session, the
  // other counts as new.
  { std::ofstream(moved / "n.jsonl") << log_line("u-n", "terraform plan"); }
  { std::ofstream(moved / "o.jsonl") << log_line("u-o", "helm chart"); }
  std::filesystem::last_write_time(moved / "n.jsonl", now - std::chrono::minutes(2));
  std::filesystem::last_write_time(moved / "o.jsonl", now - std::chrono::minutes(1));
  staleness = index.staleness();
  ASSERT_TRUE(staleness) << staleness.error().message();
  EXPECT_EQ(staleness->newest, projects / "-home-u-moved" / "o.jsonl");
  EXPECT_EQ(staleness->counts, (StaleCounts{0, 1}));
  EXPECT_NE(call("reindex", "{}").find("Incremental update: 0 stale + 2 new files reindexed"), std::string::npos);
  const std::string later = call("search_conversations", R"({"query":"terraform","include":["current_session"]})");
  EXPECT_NE(later.find("terraform plan"), std::string::npos) << later;
}


// The short session ids of the result blocks in a tool reply, in order.
std::string result_sessions(const std::string& reply) {
  // The session's mark in a block's first line, before its short id.
  const std::string_view mark = "\U0001F5D2\uFE0F ";
  std::string out;
  for (std::size_t at = reply.find(mark); at != std::string::npos; at = reply.find(mark, at + 1)) {
    if (!out.empty()) out += ' ';
    out += reply.substr(at + mark.size(), 8);
  }
  return out;
}

// The session in progress holds the newest and best hits, forty of them:
// three times the limit is all of it, and the tool leaves it out (or keeps
// one result of it). The other sessions must still fill the limit.
TEST(LiveIndex, ACrowdedLiveSessionStillLeavesTheLimitFilled) {
  testing::TempHome home;
  const auto projects = project_folder(home);
  auto line = [](std::string_view session, std::string_view uuid, std::string_view time, std::string_view text) {
    return fmt::format(R"({{"type":"user","uuid":"{}","sessionId":"{}","timestamp":"{}",)"
                       R"("cwd":"/home/u/proj","message":{{"role":"user","content":"{}"}}}})"
                       "\n",
                       uuid, session, time, text);
  };
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int k = 1; k <= 5; ++k) {
    const auto log = projects / fmt::format("older00{}.jsonl", k);
    {
      std::ofstream(log) << line(fmt::format("older00{}", k), fmt::format("o-{}", k),
                                 fmt::format("2025-02-1{}T09:00:00Z", k),
                                 fmt::format("pytest passed in the older session {}", k));
    }
    std::filesystem::last_write_time(log, now - std::chrono::minutes(60 - k));
  }
  {
    std::ofstream crowd(projects / "crowd000.jsonl");
    for (int k = 10; k < 50; ++k) {
      crowd << line("crowd000", fmt::format("c-{}", k), fmt::format("2025-03-01T12:00:{}Z", k),
                    fmt::format("pytest pytest pytest run {}", k));
    }
  }
  auto conversations = open_conversations(home.cache());
  ASSERT_TRUE(conversations.has_value()) << conversations.error().message();
  McpServer server(home.cache(), std::move(*conversations));
  struct Case {
    const char* arguments;
    const char* sessions;
  };
  const Case cases[] = {
      {R"({"query":"pytest","sort_by":"date_desc","limit":1})", "older005"},
      {R"({"query":"pytest","sort_by":"date_desc","limit":3})", "older005 older004 older003"},
      {R"({"query":"pytest","sort_by":"date_desc","limit":3,"include":["current_session"]})",
       "crowd000 older005 older004"},
      {R"({"query":"pytest","sort_by":"date_desc","limit":9})", "older005 older004 older003 older002 older001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string reply = call_tool(server, "search_conversations", c.arguments);
    EXPECT_EQ(result_sessions(reply), c.sessions) << reply;
  }
  // By relevance the live session's hits rank first; three others remain.
  const std::string reply = call_tool(server, "search_conversations", R"({"query":"pytest","limit":3})");
  const std::string sessions = result_sessions(reply);
  EXPECT_EQ(sessions.size(), 26u) << reply;  // three ids
  EXPECT_EQ(sessions.find("crowd000"), std::string::npos) << reply;
  EXPECT_NE(reply.find("+more: limit=3"), std::string::npos) << reply;
}

// A file system mounted over a watched project folder hides the folder the
// watch follows, without an event of its own: the staleness count and
// reindex go by what is there now (the logs under the new mount, none of
// those it hides), and again after each unmount. Mounting needs root and a
// mount namespace of its own, so the server runs in a child.
TEST(ForkedLiveIndex, CountsAndReindexFollowMountsOverAWatchedFolder) {
  testing::TempHome home;
  const auto projects = project_folder(home);
  const auto elsewhere = home.path() / "elsewhere";
  const auto now = std::filesystem::file_time_type::clock::now();
  // Each log written long enough ago that its indexing can trust its time.
  auto write = [&](const std::filesystem::path& log, std::string_view uuid, std::string_view text, int minutes) {
    threadseek::testing::write_file(log, log_line(uuid, text));
    std::filesystem::last_write_time(log, now - std::chrono::minutes(minutes));
  };
  write(projects / "a.jsonl", "u-a", "docker compose up", 30);
  write(projects / "b.jsonl", "u-b", "kubernetes pods", 20);
  write(elsewhere / "c.jsonl", "u-c", "terraform plan", 25);
  write(elsewhere / "d.jsonl", "u-d", "ansible playbook", 15);

  const threadseek::testing::ChildRun run = threadseek::testing::run_in_child([&](std::string& report) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return 77;
    }
    auto conversations = open_conversations(home.cache());
    if (!conversations) {
      report = conversations.error().message();
      return 1;
    }
    Conversations& index = **conversations;
    auto found = [&](std::string_view word) {
      SearchOptions options;
      options.query = std::string(word);
      auto results = index.search_with_context(options, 0, 0);
      return results && !results->empty();
    };
    const struct Step {
      const char* what;
      std::function<bool()> apply;
      StaleCounts staleness;  // before the reindex (the newest log is the live session: not counted)
      StaleCounts reindexed;
      const char* word;  // found after the reindex
    } steps[] = {
        {"nothing changed", [] { return true; }, {0, 0}, {0, 0}, "docker"},
        {"a tmpfs over the folder, two logs written under it",
         [&] {
           if (::mount("tmpfs", projects.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
           write(projects / "m.jsonl", "u-m", "quokka harbour", 10);
           write(projects / "n.jsonl", "u-n", "wombat meadow", 5);
           return true;
         },
         {0, 1}, {0, 2}, "quokka"},
        {"the folder elsewhere bound over it",
         [&] { return ::mount(elsewhere.c_str(), projects.c_str(), nullptr, MS_BIND, nullptr) == 0; },
         {0, 1}, {0, 2}, "ansible"},
        // The logs seen before keep their entries while hidden: nothing to do.
        {"unmounted once", [&] { return ::umount(projects.c_str()) == 0; }, {0, 0}, {0, 0}, "wombat"},
        {"unmounted again", [&] { return ::umount(projects.c_str()) == 0; }, {0, 0}, {0, 0}, "kubernetes"},
    };
    for (const Step& step : steps) {
      if (!step.apply()) {
        report += fmt::format("{}: {}\n", step.what, std::strerror(errno));
        return 1;
      }
      const auto staleness = index.staleness();
      const auto reindexed = index.reindex(false);
      const auto after = index.staleness();
      if (!staleness || !reindexed || !after) {
        report += fmt::format("{}: failed\n", step.what);
        continue;
      }
      if (staleness->counts != step.staleness || *reindexed != step.reindexed || after->counts != StaleCounts{}) {
        report += fmt::format("{}: staleness {}+{}, reindexed {}+{}, then {}+{}\n", step.what, staleness->counts.stale,
                              staleness->counts.fresh, reindexed->stale, reindexed->fresh, after->counts.stale,
                              after->counts.fresh);
      }
      if (!found(step.word)) report += fmt::format("{}: \"{}\" not found\n", step.what, step.word);
    }
    return 0;
  });
  ASSERT_TRUE(run.exited) << run.signal;
  if (run.exit_code == 77) GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace threadseek::mcp
