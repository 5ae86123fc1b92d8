/*
 * Checks the JSON library's output: whole values turned into text, the streaming Writer, and the
 * Value building and lookup calls the other tests rely on. The layout tests pin the pretty and
 * compact forms of one shared sample tree as literal text. The Writer test then streams the same
 * members by hand and compares its output with the tree's, so both routes must agree. Further
 * tests cover escaping, number formatting, key sorting, and misuse that must end the process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sorbix/json/json.h"

namespace json = sorbix::json;

namespace {

// Mixes nested objects, an empty array, an empty object, strings and numbers, so one tree reaches
// the main layout cases. Each returned reference is finished with before its parent receives
// another member, so the builder does not depend on references surviving growth.
json::Value sample() {
  json::Value root = json::Value::object();
  json::Value& settings = root.insert("index_settings", json::Value::object());
  settings.insert("docstore_compression", "lz4");
  settings.insert("docstore_blocksize", 16384);
  root.insert("segments", json::Value::array());
  json::Value& schema = root.insert("schema", json::Value::array());
  json::Value& field = schema.push_back(json::Value::object());
  field.insert("name", "title");
  field.insert("options", json::Value::object());
  root.insert("opstamp", 0);
  return root;
}

TEST(Write, PrettyLayout) {
  EXPECT_EQ(json::to_pretty_string(sample()),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"title\",\n"
            "      \"options\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"opstamp\": 0\n"
            "}");
  // An empty container stays on one line even as an element, while its non-empty parent is spread
  // over several.
  EXPECT_EQ(json::to_pretty_string(json::Value(json::Array{1, json::Value(json::Array{})})),
            "[\n  1,\n  []\n]");
  EXPECT_EQ(json::to_pretty_string(json::Value(7)), "7");
}

TEST(Write, CompactLayout) {
  EXPECT_EQ(json::to_string(sample()),
            R"({"index_settings":{"docstore_compression":"lz4","docstore_blocksize":16384},)"
            R"("segments":[],"schema":[{"name":"title","options":{}}],"opstamp":0})");
}

TEST(Write, EscapesOnlyQuoteBackslashAndControls) {
  std::string all_controls;
  // Starts at NUL, which a std::string can hold, so the writer must go by length and not stop at a
  // terminator.
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  std::string out;
  json::write_string(all_controls, out);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  // The slash, DEL (0x7f) and the two- and four-byte UTF-8 sequences must pass through unchanged;
  // only the quote and the backslash gain a backslash.
  EXPECT_EQ(json::to_string(json::Value("a\"b\\c/d\x7f\xc3\xa9\xf0\x9f\x98\x80")),
            "\"a\\\"b\\\\c/d\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  // Keys are escaped the same way.
  json::Value o;
  o.insert("k\n\"", 1);
  EXPECT_EQ(json::to_string(o), R"({"k\n\"":1})");
}

TEST(Write, Numbers) {
  // Integers are tested at the ends of the 64-bit ranges. A whole double keeps ".0" so that it
  // stays distinct from an integer, negative zero keeps its sign, and NaN and infinity, which JSON
  // cannot express, become null. A number carrying its own text prints that text, so "1.50" keeps
  // its trailing zero.
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value(0), "0"},
      {json::Value(-1), "-1"},
      {json::Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json::Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json::Value(1.0), "1.0"},
      {json::Value(-0.0), "-0.0"},
      {json::Value(0.1), "0.1"},
      {json::Value(1e16), "1e16"},
      {json::Value(1.5e-7), "1.5e-7"},
      {json::Value(1e-5), "1e-5"},
      {json::Value(1.5e300), "1.5e300"},
      {json::Value(123456.0), "123456.0"},
      {json::Value(std::nan("")), "null"},
      {json::Value(std::numeric_limits<double>::infinity()), "null"},
      {json::Value::number_with_text(json::Value(1.5), "1.50"), "1.50"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::to_string(v), text);
  // Signed non-negative integers are stored as UInt, so 5 == 5u.
  EXPECT_EQ(json::Value(5), json::Value(5u));
  EXPECT_EQ(json::Value(5).kind(), json::Kind::UInt);
  EXPECT_EQ(json::Value(-5).kind(), json::Kind::Int);
}

TEST(Write, ShortestFloatsReadBackExactly) {
  // The values include the smallest subnormal, the smallest normal and the largest finite double.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already rounded
  // before it is written.
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                           -123.456e-78, 9007199254740993.0, 4.35, 100.0};
  for (double d : values) {
    std::string out;
    json::write_double(d, out);
    auto back = json::parse(out);
    ASSERT_TRUE(back) << out;
    // 100.0 would fail here if it were written as "100", because the parser would return an
    // integer.
    EXPECT_TRUE(back->is_float()) << out;
    EXPECT_EQ(*back->as_f64(), d) << out;
  }
}

TEST(Write, SortKeysKeepsTheLastOfRepeatedKeys) {
  auto v = json::parse(R"({"b":1,"a":{"z":0,"y":[{"d":1,"c":2}]},"b":2,"A":3})");
  ASSERT_TRUE(v);
  // Upper case sorts before lower case, objects inside arrays are sorted too, and of the two "b"
  // members the one with value 2 survives.
  const std::string sorted = R"({"A":3,"a":{"y":[{"c":2,"d":1}],"z":0},"b":2})";
  EXPECT_EQ(json::to_string(*v, {.sort_keys = true}), sorted);
  json::Document doc;
  // The same text goes through a Document node, which must give the same result as the owning
  // Value.
  auto root = doc.parse(R"({"b":1,"a":{"z":0,"y":[{"d":1,"c":2}]},"b":2,"A":3})");
  EXPECT_EQ(json::to_string(*root, {.sort_keys = true}), sorted);
}

TEST(Writer, StreamsTheSameTextAsTheDom) {
  for (bool pretty : {false, true}) {
    std::string out;
    json::Writer w(out, {.pretty = pretty});
    w.begin_object();
    w.key("index_settings").begin_object();
    w.member("docstore_compression", "lz4").member("docstore_blocksize", 16384u);
    w.end_object();
    w.key("segments").begin_array().end_array();
    w.key("schema").begin_array();
    // A complete Value can be passed where a streamed one is expected; here the empty object fills
    // the "options" key.
    w.begin_object().member("name", std::string("title")).key("options").value(json::Value::object()).end_object();
    w.end_array();
    w.member("opstamp", 0);
    w.end_object();
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(out, json::to_string(sample(), {.pretty = pretty}));
  }
}

TEST(Writer, EmbedsValuesNodesAndRawText) {
  json::Document doc;
  auto id = doc.parse("1.0E2");
  std::string out;
  json::Writer w(out, {.pretty = true});
  // The id node was parsed from "1.0E2" and must keep that spelling rather than be reformatted as
  // a double.
  w.begin_object().key("jsonrpc").value("2.0").key("id").value(*id);
  w.key("result").value(*json::parse(R"({"a":[1]})"));
  // Raw text is copied as it stands: "[true]" stays on one line in pretty mode, while the parsed
  // "result" value is indented to the current depth.
  w.key("raw").raw_value("[true]");
  w.key("n").null();
  w.key("f").value(2.5).key("b").value(false);
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1.0E2,\n  \"result\": {\n    \"a\": [\n      1\n    ]\n  },\n"
            "  \"raw\": [true],\n  \"n\": null,\n  \"f\": 2.5,\n  \"b\": false\n}");
}

TEST(WriterDeathTest, MisuseStopsTheProgram) {
  // The threadsafe style runs the test binary again for each death statement, so every block
  // builds its own string and Writer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::string out;
        json::Writer w(out);
        w.key("x");
      },
      "key outside an object");
  EXPECT_DEATH(
      {
        std::string out;
        json::Writer w(out);
        w.begin_object().value(1);
      },
      "without a key");
  EXPECT_DEATH(
      {
        std::string out;
        json::Writer w(out);
        w.value(1).value(2);
      },
      "second value");
}

TEST(Value, BuildingAndLookup) {
  json::Value v;
  v.insert("a", 1);
  // insert appends even when the key exists, and find returns the last match. set then replaces
  // that last match, so the first "a" keeps the value 1; with no match, set appends.
  v.insert("a", 2);
  EXPECT_EQ(v.find("a")->as_u64(), 2u);
  v.set("a", "x");
  EXPECT_EQ(json::to_string(v), R"({"a":1,"a":"x"})");
  v.set("b", true);
  EXPECT_EQ(json::to_string(v), R"({"a":1,"a":"x","b":true})");
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.find("nope"), nullptr);
  EXPECT_EQ(json::Value(1).find("a"), nullptr);

  // A default Value is null; the first push_back turns it into an array, as the first insert above
  // turned one into an object.
  json::Value a;
  a.push_back(1).kind();
  a.push_back(json::Value());
  EXPECT_EQ(json::to_string(a), "[1,null]");
  EXPECT_NE(json::Value(json::Array{1}), json::Value(json::Array{2}));
  EXPECT_NE(json::Value("1"), json::Value(1));
}

}  // namespace
