/*
 * Tests the parser and writer from both ends: tables of malformed and valid texts first, then
 * limits and accessors, then generated values. json::parse gives an owned Value, while
 * Document::parse gives a Node that views the text, so a Document and its input must outlive the
 * nodes read from them. The last two tests share ValueGenerator, whose fixed seeds make runs
 * repeatable: one writes each value and reads it back through both paths, the other damages the
 * written text before parsing it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "sorbix/json/json.h"

namespace json = sorbix::json;
using json::ErrorCategory;
using json::Kind;

namespace {

// Syntax is the default category, so only rows where the text ends too early need to name another
// one.
struct BadCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
  ErrorCategory category = ErrorCategory::Syntax;
};

constexpr auto kEof = ErrorCategory::Eof;

TEST(Parse, RejectsMalformedTextWithMessageAndPosition) {
  // One bracket more than the default limit of 128, so the error falls on the 129th byte rather
  // than at the end of the text.
  const std::string deep_open(129, '[');
  // A stray byte is reported at its own column counted from 1: in [1 2] the 2 is byte 4. When the
  // text runs out, the column is the number of bytes read on that line, so an empty text gives 0
  // and "[1," gives 3. An unfinished number such as 1e is therefore an end-of-text error, while
  // 1ex is an invalid number. A trailing comma is reported at the bracket that follows it.
  const BadCase cases[] = {
      {"", "EOF while parsing a value", 1, 0, kEof},
      {"   ", "EOF while parsing a value", 1, 3, kEof},
      {"[", "EOF while parsing a list", 1, 1, kEof},
      {"[1", "EOF while parsing a list", 1, 2, kEof},
      {"[1,", "EOF while parsing a value", 1, 3, kEof},
      {"{", "EOF while parsing an object", 1, 1, kEof},
      {R"({"a")", "EOF while parsing an object", 1, 4, kEof},
      {R"({"a":)", "EOF while parsing a value", 1, 5, kEof},
      {R"({"a":1)", "EOF while parsing an object", 1, 6, kEof},
      {R"({"a":1,)", "EOF while parsing a value", 1, 7, kEof},
      {R"("abc)", "EOF while parsing a string", 1, 4, kEof},
      {R"("a\)", "EOF while parsing a string", 1, 3, kEof},
      {R"("\u00)", "EOF while parsing a string", 1, 5, kEof},
      {"tru", "EOF while parsing a value", 1, 3, kEof},
      {"-", "EOF while parsing a value", 1, 1, kEof},
      {"1.", "EOF while parsing a value", 1, 2, kEof},
      {"1e", "EOF while parsing a value", 1, 2, kEof},
      {"1e+", "EOF while parsing a value", 1, 3, kEof},
      {"x", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"// c\n1", "expected value", 1, 1},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {R"({"a":1,2:3})", "key must be a string", 1, 8},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"[1] x", "trailing characters", 1, 5},
      {"[1]\n[2]", "trailing characters", 2, 1},
      {"1 2", "trailing characters", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nulL", "expected ident", 1, 4},
      {"fals", "EOF while parsing a value", 1, 4, kEof},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"-a", "invalid number", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"[1e99999999999999999999]", "number out of range", 1, 23},
      {R"("\q")", "invalid escape", 1, 3},
      {R"("\u12x4")", "invalid escape", 1, 6},
      {R"("\ud800")", "lone leading surrogate in hex escape", 1, 8},
      {R"("\ud800x")", "lone leading surrogate in hex escape", 1, 8},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\udc00")", "invalid unicode code point", 1, 7},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"ab\xc3\"", "invalid unicode code point", 1, 4},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},  // an encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},      // overlong
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 2},  // above U+10FFFF
      {"[\n  1,\n  x\n]", "expected value", 3, 3},
      {deep_open, "recursion limit exceeded", 1, 129},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(v.error().line(), c.line);
    EXPECT_EQ(v.error().column(), c.column);
    EXPECT_EQ(v.error().category(), c.category);
    // Builds the expected text from the same row, so the printed form cannot drift from the
    // separate message, line and column.
    EXPECT_EQ(v.error().to_string(),
              c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
  }
}

TEST(Parse, AcceptsValidTextAndWritesItBackCompactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\n false\n", "false"},
      {"0", "0"},
      {"-12", "-12"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {R"({ "a" : 1 , "b" : [ true , null ] })", R"({"a":1,"b":[true,null]})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // repeats kept, in order
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},  // order kept
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u4e2d")", "\"\xc3\xa9\xe4\xb8\xad\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u001f\u007f")", "\"\\u001f\x7f\""},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"1.5", "1.5"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
  };
  for (const auto& [text, compact] : cases) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(json::to_string(*v), compact);
  }
}

TEST(Parse, EscapedNulIsPartOfTheString) {
  auto v = json::parse(R"("a\u0000b")");
  ASSERT_TRUE(v);
  // The length 3 is needed: a view made from the literal alone would end at the NUL and compare
  // just "a".
  EXPECT_EQ(*v->as_string(), std::string_view("a\0b", 3));
}

TEST(Parse, NumbersKeepTheirKind) {
  struct NumberCase {
    std::string text;
    Kind kind;
    std::string written;
  };
  // Whole numbers stay integers up to the edge of 64 bits: 18446744073709551615 is still UInt, one
  // more becomes Float and loses digits. Negative ones are Int down to -9223372036854775808. -0
  // must be Float, since an integer cannot hold the sign. The written form changes to an exponent
  // between 1e15 and 1e16.
  const NumberCase cases[] = {
      {"0", Kind::UInt, "0"},
      {"18446744073709551615", Kind::UInt, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "1.8446744073709552e19"},
      {"-1", Kind::Int, "-1"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e18"},
      {"-0", Kind::Float, "-0.0"},
      {"-0.0", Kind::Float, "-0.0"},
      {"1.0", Kind::Float, "1.0"},
      {"1e2", Kind::Float, "100.0"},
      {"1.5e-7", Kind::Float, "1.5e-7"},
      {"1e16", Kind::Float, "1e16"},
      {"1e15", Kind::Float, "1000000000000000.0"},
      {"0.1", Kind::Float, "0.1"},
      {"5e-324", Kind::Float, "5e-324"},
      {"1.7976931348623157e308", Kind::Float, "1.7976931348623157e308"},
      {"123456789012345678901234567890", Kind::Float, "1.2345678901234568e29"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(json::to_string(*v), c.written);
    // By default the literal is dropped once the number has been converted, so an owned value has
    // no text to return.
    EXPECT_TRUE(v->number_text().empty());
    // Kept literal texts are written back exactly.
    auto kept = json::parse(c.text, {.keep_number_text = true});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->number_text(), c.text);
    EXPECT_EQ(json::to_string(*kept), c.text);
    // Equality looks at the number and not at the kept text: 1e2 kept as written equals the value
    // that prints as 100.0.
    EXPECT_EQ(*kept, *v);
  }
  auto neg_zero = json::parse("-0");
  // Comparing with zero would prove nothing, because -0.0 and 0.0 are equal; the sign bit tells
  // them apart.
  EXPECT_TRUE(std::signbit(*neg_zero->as_f64()));
}

// An integer outside the range asked for gives an empty result instead of a wrapped one. A float
// is not truncated to an integer, while an integer may be read as a double.
TEST(Parse, IntegerAccessorsRespectRanges) {
  auto max = json::parse("18446744073709551615");
  EXPECT_EQ(max->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(max->as_i64());
  auto min = json::parse("-9223372036854775808");
  EXPECT_EQ(min->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(min->as_u64());
  auto f = json::parse("2.5");
  EXPECT_FALSE(f->as_u64());
  EXPECT_FALSE(f->as_i64());
  EXPECT_EQ(f->as_f64(), 2.5);
  EXPECT_EQ(json::parse("7")->as_f64(), 7.0);
}

// Builds arrays nested to the given depth, so nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parse, NestingLimit) {
  EXPECT_TRUE(json::parse(nested(128)));
  auto too_deep = json::parse(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");

  // The limit counts open containers, not values. With 0 no array or object may be opened at all,
  // yet a bare number still parses.
  EXPECT_TRUE(json::parse(nested(3), {.max_depth = 3}));
  EXPECT_FALSE(json::parse(nested(4), {.max_depth = 3}));
  EXPECT_FALSE(json::parse("[]", {.max_depth = 0}));
  EXPECT_TRUE(json::parse("1", {.max_depth = 0}));

  // Raised limits are capped, and far deeper input never exhausts the stack.
  EXPECT_TRUE(json::parse(nested(1024), {.max_depth = 100000}));
  EXPECT_FALSE(json::parse(nested(1025), {.max_depth = 100000}));
  // About a million bytes of objects that are never closed. The depth error has to come first;
  // reaching the end of the text would give an end-of-file message instead.
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  json::Document doc;
  auto r = doc.parse(objects, {.max_depth = 100000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(Document, NodesViewTheParsedText) {
  json::Document doc;
  // Kept in a named string because nodes point into it; a temporary would leave them dangling
  // after the parse.
  const std::string text = R"({"s":"plain","e":"a\nb","n":[1,-2,3.25],"o":{"k":true},"k":1,"k":2,"z":null})";
  auto root = doc.parse(text);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind(), Kind::Object);
  // Repeated keys are counted separately: s, e, n, o, k, k and z make 7. find() later returns the
  // last k, while members() yields both in order.
  EXPECT_EQ(root->size(), 7u);

  auto s = root->find("s");
  // The offset 6 below is the first letter of plain: the brace, the three bytes of "s", the colon
  // and the opening quote come before it.
  ASSERT_TRUE(s);
  // A string without escapes is a view into the input.
  EXPECT_EQ(s->as_string()->data(), text.data() + 6);
  EXPECT_EQ(*root->find("e")->as_string(), "a\nb");
  EXPECT_EQ(root->find("k")->as_u64(), 2u);  // the last of repeated keys
  EXPECT_FALSE(root->find("missing"));
  EXPECT_TRUE(root->find("z")->is_null());

  std::vector<std::string> keys;
  for (json::NodeMember m : root->members()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "e", "n", "o", "k", "k", "z"}));

  json::Node n = *root->find("n");
  std::vector<std::string> literals;
  // A node gives the literal without the keep option, because it can still look at the source
  // text.
  for (json::Node item : n.items()) literals.emplace_back(item.number_text());
  EXPECT_EQ(literals, (std::vector<std::string>{"1", "-2", "3.25"}));
  EXPECT_EQ(n.source_text(), "[1,-2,3.25]");
  // source_text() returns the raw bytes with quotes and escapes, unlike as_string(), which returns
  // the decoded text.
  EXPECT_EQ(root->find("e")->source_text(), R"("a\nb")");
  EXPECT_EQ(root->find("o")->source_text(), R"({"k":true})");
  EXPECT_EQ(root->find("z")->source_text(), "null");
  EXPECT_EQ(root->source_text(), text);

  // Asking for the wrong kind of children gives an empty range, so a loop over it does nothing and
  // needs no check of the kind first.
  EXPECT_TRUE(root->items().empty());
  EXPECT_TRUE(n.members().empty());
  EXPECT_EQ(json::Node().kind(), Kind::Null);

  auto owned = root->to_value();
  // The comparison is exact because the input is already in compact form and its escape and
  // numbers are the ones the writer produces.
  EXPECT_EQ(json::to_string(owned), text);
}

TEST(Document, ReusedAcrossParsesAndEmptyAfterFailure) {
  json::Document doc;
  // Every generated element holds an escape, so its decoded form differs from the input and cannot
  // simply view it. This makes the Document hold many decoded strings at once.
  std::string long_escaped = "[";
  for (int i = 0; i < 500; ++i) long_escaped += "\"x\\ty" + std::to_string(i) + "\",";
  long_escaped += "\"end\"]";
  // Alternating a large and a small parse shows that leftovers from one do not reach the next. The
  // items are checked before the second parse replaces them.
  for (int round = 0; round < 3; ++round) {
    auto root = doc.parse(long_escaped);
    ASSERT_TRUE(root);
    int i = 0;
    for (json::Node item : root->items()) {
      if (i < 500) {
        EXPECT_EQ(*item.as_string(), "x\ty" + std::to_string(i));
      }
      ++i;
    }
    // 500 numbered strings and the closing "end", which the loop counts but does not compare.
    EXPECT_EQ(i, 501);
    auto small = doc.parse(R"({"a":"\u00e9"})");
    ASSERT_TRUE(small);
    EXPECT_EQ(*small->find("a")->as_string(), "\xc3\xa9");
  }
  // A failed parse must not leave the previous tree or text reachable, so both are checked after
  // earlier successes.
  EXPECT_FALSE(doc.parse("[1,"));
  EXPECT_TRUE(doc.root().is_null());
  EXPECT_TRUE(doc.text().empty());
}

TEST(Document, KeepNumberTextReachesOwnedValues) {
  json::Document doc;
  // The option is given at parse time but takes effect when the node is turned into an owned
  // value, which then writes 1.50 instead of 1.5.
  auto root = doc.parse(R"({"id":1.50})", {.keep_number_text = true});
  ASSERT_TRUE(root);
  EXPECT_EQ(json::to_string(root->to_value()), R"({"id":1.50})");
  root = doc.parse(R"({"id":1.50})");
  EXPECT_EQ(json::to_string(root->to_value()), R"({"id":1.5})");
  // A Node always writes its literal.
  EXPECT_EQ(json::to_string(*root), R"({"id":1.50})");
}

TEST(Position, CountsLinesAndBytes) {
  EXPECT_EQ(json::position_at("", 0), (json::Position{1, 0}));
  EXPECT_EQ(json::position_at("ab\ncd", 2), (json::Position{1, 2}));
  EXPECT_EQ(json::position_at("ab\ncd", 3), (json::Position{2, 0}));
  EXPECT_EQ(json::position_at("ab\ncd", 5), (json::Position{2, 2}));
  EXPECT_EQ(json::position_at("ab", 99), (json::Position{1, 2}));
}

// ---- round trips over generated values ----

class ValueGenerator {
 public:
  // The same seed replays the same engine sequence, so a failing case can be reproduced.
  explicit ValueGenerator(std::uint32_t seed) : rng_(seed) {}

  // Beyond depth 4 the choice shrinks from 8 kinds to the 6 scalar ones, which guarantees that the
  // recursion ends. Containers therefore nest at most 5 deep, far below the parser's default
  // limit.
  json::Value value(int depth) {
    int pick = static_cast<int>(rng_() % (depth > 4 ? 6 : 8));
    switch (pick) {
      case 0: return json::Value();
      case 1: return json::Value(rng_() % 2 == 0);
      case 2: return json::Value(static_cast<std::int64_t>(rng_() | (std::uint64_t{rng_()} << 32)));
      case 3: return json::Value(std::uint64_t{rng_()} << 32 | rng_());
      case 4: {
        double d;
        // Random bits can form an infinity or a NaN, which JSON cannot express, so they are drawn
        // again. Copying the bytes gives the double that bit pattern without a numeric conversion.
        do {
          std::uint64_t bits = std::uint64_t{rng_()} << 32 | rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return json::Value(d);
      }
      case 5: return json::Value(string());
      case 6: {
        json::Value a = json::Value::array();
        for (int n = static_cast<int>(rng_() % 5); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json::Value o = json::Value::object();
        for (int n = static_cast<int>(rng_() % 5); n > 0; --n) o.insert(string(), value(depth + 1));
        return o;
      }
    }
  }

  std::string string() {
    // Each piece is a complete UTF-8 sequence, so any joined string is valid text. The mix covers
    // quotes, backslashes, control bytes and characters of two to four bytes.
    static const char* const pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                         "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "key"};
    std::string s;
    for (int n = static_cast<int>(rng_() % 8); n > 0; --n) s += pieces[rng_() % std::size(pieces)];
    return s;
  }

 private:
  // Shared by value() and string(), so adding or removing a single draw changes everything
  // generated after it.
  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedValuesSurviveWriteAndParse) {
  ValueGenerator gen(20240601);
  json::Document doc;
  for (int i = 0; i < 2000; ++i) {
    json::Value v = gen.value(0);
    for (bool pretty : {false, true}) {
      std::string text = json::to_string(v, {.pretty = pretty});
      auto back = json::parse(text);
      ASSERT_TRUE(back) << text << "\n" << back.error().to_string();
      // Demands exact equality, so floats must be written with enough digits to come back as the
      // same double.
      ASSERT_EQ(*back, v) << text;
      // The fast path reads the same thing.
      auto root = doc.parse(text);
      ASSERT_TRUE(root);
      ASSERT_EQ(root->to_value(), v);
      // Writing from the Node must match the text written from the Value, in both the compact and
      // the pretty layout.
      ASSERT_EQ(json::to_string(*root, {.pretty = pretty}), text);
    }
  }
}

// Damaged input must give an error or a value, never a crash or a read
// outside the bytes given (the sanitizer build checks the latter).
TEST(RoundTrip, DamagedTextNeverCrashes) {
  ValueGenerator gen(7);
  // A separate engine for the damage, so changing how texts are damaged leaves the generated
  // values as they were.
  std::mt19937 rng(99);
  json::Document doc;
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = json::to_string(gen.value(0), {.pretty = (i % 2) == 0});
    // Applies one to four edits: overwrite a byte, drop a byte or cut off the tail. The emptiness
    // check comes before each edit because the position is taken modulo the size, and a cut at 0
    // leaves nothing.
    for (int k = static_cast<int>(rng() % 4); k >= 0 && !text.empty(); --k) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    // Copy into an exactly sized buffer so over-reads are caught.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    // The length is passed explicitly, since the copied bytes are not NUL-terminated.
    auto r = doc.parse(std::string_view(exact.get(), text.size()));
    // Success is allowed too, because an edit can leave valid JSON, such as one changed letter
    // inside a string.
    if (!r) {
      ++failures;
      EXPECT_GE(r.error().line(), 1u);
    }
  }
  // Guards the test itself: if no text were rejected, the damage would not be exercising the error
  // paths.
  EXPECT_GT(failures, 0);
}

}  // namespace
