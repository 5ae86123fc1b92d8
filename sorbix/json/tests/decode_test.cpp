/*
 * Pins down how JSON text becomes C++ structs, scalars and variant indices, with exact error
 * wording and positions. A record reader is built with a struct name for messages, then chained
 * with one call per field binding a reference, and read() at the end fills those references and
 * returns a status. The order of the chain matters, because it is also the element order when the
 * record arrives as an array. Some texts are decoded twice, from an owned Value and from a Node
 * inside a Document: the messages must match, but only the Node's error knows its line and column.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sorbix/json/json.h"

namespace json = sorbix::json;

namespace {

// The defaulted equality lets a test compare a whole decoded record at once, and the zero
// initialisers make an untouched Version differ from the expected {0, 22, 1, 6}.
struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0, index_format_version = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// R selects both how the input is passed and which reader handles it. Naming `const json::Value&`
// explicitly keeps the parameter a reference, while a call that lets R be deduced from a Node gets
// `json::Node` and passes it by value.
template <class R>
json::Status read_version(R value, Version& v) {
  // The match on R is exact: plain `json::Node` picks the Node reader and anything else, even a
  // reference to a Node, picks the Value reader. Field order here fixes the array form, so
  // [0,22,1,6] means major 0, minor 22, patch 1, format 6.
  return json::BasicRecord<std::conditional_t<std::is_same_v<R, json::Node>, json::Node, json::Value>>("Version")
      .required("major", v.major)
      .required("minor", v.minor)
      .required("patch", v.patch)
      .required("index_format_version", v.index_format_version)
      .read(value);
}

// One text with the outcome expected from both decoders. The column is checked against the Node
// result alone, since the Value result has no position to compare.
struct RecordCase {
  std::string text;
  std::string error;       // empty: decodes to {0, 22, 1, 6}
  std::size_t column = 0;  // of the Node error (all cases are one line)
};

TEST(Record, VersionTexts) {
  // Columns follow the kind of fault. A wrong type or range points at the last byte of the value:
  // in {"major":-1} nine bytes precede the value and it takes two, giving 11. A duplicate points
  // at the end of the second key, 18 in {"major":0,"major":1}. A missing field or short array
  // points just before the closing bracket, so [0,22,1] gives 7.
  const RecordCase cases[] = {
      {R"({"major":0,"minor":22,"patch":1,"index_format_version":6})", ""},
      {R"({"index_format_version":6,"x":{"deep":[1,{"major":"no"}]},"patch":1,"minor":22,"major":0,"x":1})", ""},
      {"[0,22,1,6]", ""},
      {"[0,22,1]", "invalid length 3, expected struct Version with 4 elements", 7},
      {"[]", "invalid length 0, expected struct Version with 4 elements", 1},
      {"[0,22,1,6,7]", "invalid length 5, expected fewer elements in array", 11},
      {R"({"major":0,"minor":22,"patch":1})", "missing field `index_format_version`", 31},
      {R"({"minor":22})", "missing field `major`", 11},
      {R"({"major":0,"major":1})", "duplicate field `major`", 18},
      {R"({"major":-1})", "invalid value: integer `-1`, expected u32", 11},
      {R"({"major":4294967296})", "invalid value: integer `4294967296`, expected u32", 19},
      {R"({"major":1.5})", "invalid type: floating point `1.5`, expected u32", 12},
      {R"({"major":1.0})", "invalid type: floating point `1.0`, expected u32", 12},
      {R"({"major":1e2})", "invalid type: floating point `100.0`, expected u32", 12},
      {R"({"major":"1"})", "invalid type: string \"1\", expected u32", 12},
      {R"({"major":"a\"b"})", "invalid type: string \"a\\\"b\", expected u32", 15},
      {R"({"major":true})", "invalid type: boolean `true`, expected u32", 13},
      {R"({"major":null})", "invalid type: null, expected u32", 13},
      {R"({"major":[]})", "invalid type: sequence, expected u32", 11},
      {R"({"major":{}})", "invalid type: map, expected u32", 11},
      {R"("x")", "invalid type: string \"x\", expected struct Version", 3},
      {"null", "invalid type: null, expected struct Version", 4},
      {"5", "invalid type: integer `5`, expected struct Version", 1},
      {"false", "invalid type: boolean `false`, expected struct Version", 5},
      // Faults are reported in the order they stand in the text.
      {R"({"major":"x","major":1})", "invalid type: string \"x\", expected u32", 12},
      {R"({"minor":"x"})", "invalid type: string \"x\", expected u32", 12},
      {R"({"major":0,"major":"x"})", "duplicate field `major`", 18},
      {R"(["x"])", "invalid type: string \"x\", expected u32", 4},
  };
  // Both targets are created afresh on each pass, so a field filled by one case cannot make a
  // later one look right.
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value);
    Version from_value;
    // The template argument has to be spelled out here: deduction would give a plain `json::Value`
    // and copy the tree into the parameter.
    auto a = read_version<const json::Value&>(*value, from_value);
    json::Document doc;
    Version from_node;
    auto b = read_version<json::Node>(*doc.parse(c.text), from_node);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a status that holds success.
      ASSERT_TRUE(a) << a.error().to_string();
      ASSERT_TRUE(b) << b.error().to_string();
      EXPECT_EQ(from_value, (Version{0, 22, 1, 6}));
      EXPECT_EQ(from_node, from_value);
      continue;
    }
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().message(), c.error);
    // An owned Value does not remember where it stood in the text, so its decode error has no
    // position. It must still be classed as a data error rather than a syntax error.
    EXPECT_FALSE(a.error().has_position());
    EXPECT_TRUE(a.error().is_data());
    EXPECT_EQ(b.error().message(), c.error);
    EXPECT_EQ(b.error().line(), 1u);
    EXPECT_EQ(b.error().column(), c.column);
  }
}

TEST(Record, PositionsAcrossLines) {
  json::Document doc;
  auto root = doc.parse("{\n  \"major\": 1,\n  \"minor\": \"x\"\n}");
  Version v;
  auto r = read_version(*root, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid type: string \"x\", expected u32 at line 3 column 14");
  root = doc.parse("{\n  \"major\": 1\n}");
  r = read_version(*root, v);
  EXPECT_EQ(r.error().to_string(), "missing field `minor` at line 3 column 0");
}

// The member initialisers are the defaults themselves: the reader is given no default values, so a
// defaulted key that is absent leaves its member as it was before the read.
struct Settings {
  std::optional<std::string> sort_by;
  std::string compression = "lz4";
  bool dedicated = true;
  std::uint64_t blocksize = 16384;
};

// Messages use the name passed here, IndexSettings, not the C++ type name. In the array form
// sort_by_field is element 0 and docstore_blocksize is element 3.
json::Status read_settings(const json::Value& v, Settings& s) {
  return json::Record("IndexSettings")
      .optional("sort_by_field", s.sort_by)
      .defaulted("docstore_compression", s.compression)
      .defaulted("docstore_compress_dedicated_thread", s.dedicated)
      .defaulted("docstore_blocksize", s.blocksize)
      .read(v);
}

// Separates three cases that are easy to mix up: an absent key, an explicit null and an array that
// stops early. Optional fields take null as no value, while defaulted ones may be absent but must
// have the right type when present.
TEST(Record, PresenceRules) {
  Settings s;
  ASSERT_TRUE(read_settings(*json::parse("{}"), s));
  EXPECT_FALSE(s.sort_by);
  EXPECT_EQ(s.compression, "lz4");
  EXPECT_TRUE(s.dedicated);

  // Resetting matters because absent keys do not restore defaults; without it, values from the
  // previous read would leak into the next check.
  s = {};
  ASSERT_TRUE(read_settings(*json::parse(R"({"sort_by_field":null,"docstore_blocksize":7})"), s));
  EXPECT_FALSE(s.sort_by);
  EXPECT_EQ(s.blocksize, 7u);

  // In the array form the optional value must be there (null allowed);
  // defaulted ones may be left off.
  s = {};
  // The null fills element 0 and "none" element 1. The last two elements are missing, so blocksize
  // keeps its initial 16384.
  ASSERT_TRUE(read_settings(*json::parse(R"([null,"none"])"), s));
  EXPECT_EQ(s.compression, "none");
  EXPECT_EQ(s.blocksize, 16384u);
  ASSERT_TRUE(read_settings(*json::parse(R"(["f"])"), s));
  EXPECT_EQ(s.sort_by, "f");
  // An empty array lacks even the optional first element, so it fails. The message still names the
  // full count of 4 fields, not the minimum of 1 that would have been accepted.
  auto r = read_settings(*json::parse("[]"), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid length 0, expected struct IndexSettings with 4 elements");

  // A default does not make null acceptable.
  r = read_settings(*json::parse(R"({"docstore_blocksize":null})"), s);
  EXPECT_EQ(r.error().message(), "invalid type: null, expected u64");
  r = read_settings(*json::parse(R"({"docstore_compress_dedicated_thread":"yes"})"), s);
  EXPECT_EQ(r.error().message(), "invalid type: string \"yes\", expected a boolean");
}

// The extra-elements setting changes the wording for arrays that are too long: here "1 element in
// sequence", where the Version record says "fewer elements in array". Arrays that are too short
// are worded the same way under both settings. One field also needs the singular "element".
TEST(Record, ExtraElementsWording) {
  bool stored = false;
  // The parsed temporary lives until the end of the full return expression, which is long enough
  // because read() has filled `stored` by then and the returned status carries its own message.
  auto read = [&](std::string_view text) {
    return json::Record("FacetOptions", json::ExtraElements::ElementsInSequence)
        .required("stored", stored)
        .read(*json::parse(text));
  };
  ASSERT_TRUE(read("[true]"));
  EXPECT_TRUE(stored);
  EXPECT_EQ(read("[true,false]").error().message(), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(read("[]").error().message(), "invalid length 0, expected struct FacetOptions with 1 element");
}

TEST(Record, UnknownKeysRejected) {
  struct Case {
    std::string text;
    std::string error;       // empty: reads
    std::size_t column = 0;  // of the Node error
  };
  // An unknown key is refused as soon as it is read, before its value matters, so the column is
  // the end of the key: {"becord" is 9 bytes long, giving 9. The last two rows show that swapping
  // the faulty members changes which error is reported.
  const std::vector<Case> cases = {
      {R"({"record":"basic","tokenizer":"raw"})", ""},
      {R"({})", ""},
      {R"(["basic"])", ""},  // the array form has no keys to refuse
      {R"({"becord":"basic"})", "unknown field `becord`, expected one of `record`, `fieldnorms`, `tokenizer`", 9},
      {R"({"record":"basic","reCord":"freq"})",
       "unknown field `reCord`, expected one of `record`, `fieldnorms`, `tokenizer`", 26},
      // The first fault in the text is the one reported.
      {R"({"x":1,"record":7})", "unknown field `x`, expected one of `record`, `fieldnorms`, `tokenizer`", 4},
      {R"({"record":7,"x":1})", "invalid type: integer `7`, expected a string", 11},
  };
  for (const Case& c : cases) {
    std::string record, tokenizer;
    bool fieldnorms = true;
    json::Document doc;
    auto root = doc.parse(c.text);
    ASSERT_TRUE(root) << c.text;
    // Every field is defaulted, which is why {} and the one-element array both read. The names
    // listed in the error follow the order of these calls.
    auto r = json::NodeRecord("TextFieldIndexing", json::ExtraElements::ElementsInSequence, json::UnknownKeys::Reject)
                 .defaulted("record", record)
                 .defaulted("fieldnorms", fieldnorms)
                 .defaulted("tokenizer", tokenizer)
                 .read(*root);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_EQ(r.error().column(), c.column) << c.text;
  }
  // Two keys and none are worded as the other unknown texts are.
  EXPECT_EQ(json::unknown_field("k", std::array<std::string_view, 2>{"a", "b"}).message(),
            "unknown field `k`, expected `a` or `b`");
  // With no names to offer, the message needs an ending of its own instead of an empty list of
  // alternatives.
  EXPECT_EQ(json::unknown_field("k", {}).message(), "unknown field `k`, there are no fields");
  // Skipping stays the default.
  bool stored = false;
  // No unknown-key argument is passed here, so the extra "x" is ignored and the read succeeds.
  EXPECT_TRUE(json::Record("FacetOptions").required("stored", stored).read(*json::parse(R"({"stored":true,"x":1})")));
}

TEST(Record, SetAsideKeys) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, with the name "a"
  };
  // A key that is set aside still takes a slot in the array form, so ["a",{"any":1},null] has
  // exactly three elements with the name first. Repeating one is allowed, whereas repeating the
  // required name is a fault.
  const std::vector<Case> cases = {
      {R"({"name":"a","type":"text","options":{}})", ""},
      // Keys set aside are known, may repeat and are not looked at.
      {R"({"type":1,"options":[],"type":{"x":2},"name":"a"})", ""},
      {R"(["a",{"any":1},null])", ""},
      {R"({"name":"a","tipe":1})", "unknown field `tipe`, expected one of `name`, `type`, `options`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"type":"text"})", "missing field `name`"},
  };
  for (const Case& c : cases) {
    json::Document doc;
    auto root = doc.parse(c.text);
    ASSERT_TRUE(root) << c.text;
    std::string name;
    // set_aside() binds no target. It makes a key known to the reject rule, and the key then
    // appears among the expected names at its place in the chain.
    auto r = json::NodeRecord("FieldEntry", json::ExtraElements::FewerElementsInArray, json::UnknownKeys::Reject)
                 .required("name", name)
                 .set_aside("type")
                 .set_aside("options")
                 .read(*root);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(name, "a") << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// A nested record type becomes a field target through its own decode().
struct Footer {
  // Filled by the Version overload of decode(), so a footer may hold its version as an object or
  // as an array.
  Version version;
  std::uint32_t crc = 0;
};

// Found by argument-dependent lookup in the record types' namespace, as a
// record type's own decoder would be.
json::Status decode(json::Node v, Version& out) { return read_version(v, out); }
// Both overloads take a Node by value and return the status of read() unchanged, so a fault inside
// the version reaches the caller with its own text and position.
json::Status decode(json::Node v, Footer& out) {
  return json::NodeRecord("Footer").required("version", out.version).required("crc", out.crc).read(v);
}

TEST(Record, NestedRecordsAndCallables) {
  json::Document doc;
  Footer f;
  auto root = doc.parse(R"({"crc":7,"version":{"major":0,"minor":22,"patch":1,"index_format_version":6}})");
  // The text gives crc before version, the reverse of the chain, because keys in an object are
  // matched by name.
  ASSERT_TRUE(decode(*root, f));
  EXPECT_EQ(f.crc, 7u);
  EXPECT_EQ(f.version, (Version{0, 22, 1, 6}));

  // The outer array is well formed and the inner one is too short. The error must name Version,
  // not Footer, and point just before the inner closing bracket, which is byte 9, hence column 8.
  root = doc.parse(R"([[0,22,1],5])");
  auto r = decode(*root, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid length 3, expected struct Version with 4 elements at line 1 column 8");

  // A callable stands in for a target.
  std::vector<std::uint32_t> seen;
  root = doc.parse(R"({"ids":[1,2,3]})");
  // The callable receives the field's Node and its status decides whether the read goes on. The
  // explicit return type is needed because one path returns an unexpected error and the other an
  // empty initialiser, from which no type can be deduced.
  r = json::NodeRecord("Ids")
          .required("ids", [&](json::Node v) -> json::Status {
            for (json::Node item : v.items()) {
              auto id = json::get<std::uint32_t>(item);
              // Must come before the dereference below, since an id that failed to decode holds no
              // number. Returning here also keeps later items out of `seen`.
              if (!id) return std::unexpected(id.error());
              seen.push_back(*id);
            }
            return {};
          })
          .read(*root);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(Record, LogLineShape) {
  // Keys a log line may hold: null counts as absent, unknown keys are skipped,
  // a listed key twice or of the wrong type fails the line.
  struct Line {
    // These are views, not copies. They stay valid only while the parsed text and the Document do,
    // so the checks on them come before the Document is used for another parse.
    std::optional<std::string_view> type, uuid;
    std::optional<bool> is_sidechain;
    // Keeping the Node defers decoding: the message may have any shape, and a caller looks inside
    // it later with find().
    std::optional<json::Node> message;
  };
  auto read = [](json::Node root, Line& l) {
    return json::NodeRecord("RawJsonlMessage")
        .optional("type", l.type)
        .optional("uuid", l.uuid)
        .optional("isSidechain", l.is_sidechain)
        .optional("message", l.message)
        .read(root);
  };
  json::Document doc;
  Line l;
  ASSERT_TRUE(read(*doc.parse(R"({"type":"user","isSidechain":null,"x":[1],"message":{"content":"hi"}})"), l));
  EXPECT_EQ(l.type, "user");
  EXPECT_FALSE(l.uuid);
  EXPECT_FALSE(l.is_sidechain);
  ASSERT_TRUE(l.message);
  EXPECT_EQ(*l.message->find("content")->as_string(), "hi");
  // The value ends at byte 20: one for the brace, 13 for the quoted key, one for the colon and
  // five for "yes".
  EXPECT_EQ(read(*doc.parse(R"({"isSidechain":"yes"})"), l).error().to_string(),
            "invalid type: string \"yes\", expected a boolean at line 1 column 20");
  EXPECT_EQ(read(*doc.parse(R"({"uuid":"a","uuid":"b"})"), l).error().to_string(),
            "duplicate field `uuid` at line 1 column 18");
}

TEST(Decode, IntegerWidthsAndOtherScalars) {
  // 2147483648 is one more than the largest i32. It is a whole number, so the fault is an invalid
  // value and not an invalid type, and the message repeats the number in full instead of a wrapped
  // one.
  EXPECT_EQ(json::get<std::int32_t>(*json::parse("2147483648")).error().message(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(json::get<std::int32_t>(*json::parse("-2147483648")).value(), -2147483648);
  EXPECT_EQ(json::get<std::int64_t>(*json::parse("9223372036854775808")).error().message(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json::get<std::uint8_t>(*json::parse("256")).error().message(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(json::get<std::uint64_t>(*json::parse("18446744073709551615")).value(), UINT64_MAX);
  // Integers widen to double, but a string holding digits is not converted.
  EXPECT_EQ(json::get<double>(*json::parse("3")).value(), 3.0);
  EXPECT_EQ(json::get<double>(*json::parse("\"3\"")).error().message(), "invalid type: string \"3\", expected f64");
  // The caller supplies both the upper bound and the type name for the message, so a type such as
  // usize can be worded without a decoder of its own.
  EXPECT_EQ(json::decode_unsigned(*json::parse("-3"), UINT64_MAX, "usize").error().message(),
            "invalid value: integer `-3`, expected usize");

  auto strings = json::get<std::vector<std::string>>(*json::parse(R"(["a","b"])"));
  EXPECT_EQ(strings.value(), (std::vector<std::string>{"a", "b"}));
  // One bad element fails the whole vector, and the message describes that element and what it
  // should have been, not the sequence.
  EXPECT_EQ(json::get<std::vector<std::string>>(*json::parse(R"(["a",1])")).error().message(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json::get<std::vector<std::string>>(*json::parse(R"("a")")).error().message(),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(json::get<std::optional<std::string>>(*json::parse("null")).value(), std::nullopt);
  EXPECT_EQ(json::get<json::Value>(*json::parse("[1]")).value(), *json::parse("[1]"));
}

TEST(Decode, Variants) {
  constexpr std::array<std::string_view, 2> compressions{"none", "lz4"};
  constexpr std::array<std::string_view, 3> records{"basic", "freq", "position"};
  constexpr std::array<std::string_view, 1> single{"only"};

  // The result is an index into the list of names, so "lz4" gives 1. A caller that maps it to an
  // enum depends on both having the same order.
  EXPECT_EQ(json::decode_variant(*json::parse(R"("lz4")"), compressions).value(), 1u);
  EXPECT_EQ(json::decode_variant(*json::parse(R"("zstd2")"), compressions).error().message(),
            "unknown variant `zstd2`, expected `none` or `lz4`");
  EXPECT_EQ(json::decode_variant(*json::parse(R"("x")"), records).error().message(),
            "unknown variant `x`, expected one of `basic`, `freq`, `position`");
  EXPECT_EQ(json::decode_variant(*json::parse(R"("x")"), single).error().message(),
            "unknown variant `x`, expected `only`");
  // The wording depends on the number of names: none, one, two joined by "or", or a longer list
  // after "one of".
  EXPECT_EQ(json::decode_variant(*json::parse(R"("x")"), std::span<const std::string_view>{}).error().message(),
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::decode_variant(*json::parse("5"), compressions).error().message(),
            "invalid type: integer `5`, expected a string");

  struct UnitCase {
    std::string text;
    std::string error;  // empty: decodes to "position"
  };
  // A unit variant may be a bare string or an object with exactly one key whose value is null or
  // an empty object. Two known keys are still refused, because the choice would be ambiguous.
  // Names are case-sensitive, so "Position" is unknown.
  const UnitCase cases[] = {
      {R"("position")", ""},
      {R"({"position":null})", ""},
      {R"({"position":{}})", ""},
      {R"({"position":1})", "invalid type: integer `1`, expected unit"},
      {R"({"position":{"a":1}})", "invalid type: map, expected unit"},
      {R"({"nope":1})", "unknown variant `nope`, expected one of `basic`, `freq`, `position`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"basic":null,"freq":null})", "invalid value: map, expected map with a single key"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"("Position")", "unknown variant `Position`, expected one of `basic`, `freq`, `position`"},
  };
  json::Document doc;
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Runs the Value and Node forms side by side. Their messages must agree, and the Node error
    // must also carry a position.
    auto a = json::decode_unit_variant(*json::parse(c.text), records);
    auto b = json::decode_unit_variant(*doc.parse(c.text), records);
    if (c.error.empty()) {
      EXPECT_EQ(a.value(), 2u);
      EXPECT_EQ(b.value(), 2u);
    } else {
      EXPECT_EQ(a.error().message(), c.error);
      EXPECT_EQ(b.error().message(), c.error);
      EXPECT_TRUE(b.error().has_position());
    }
  }
}

TEST(Texts, DescribeAndDebugForms) {
  EXPECT_EQ(json::describe(*json::parse(R"("a\"b\\c\n\u0007")")), R"(string "a\"b\\c\n\u{7}")");
  EXPECT_EQ(json::describe(*json::parse("-5")), "integer `-5`");
  EXPECT_EQ(json::describe(*json::parse("2.5e-3")), "floating point `0.0025`");
  // The length is explicit because the text contains a NUL, where a view built from the pointer
  // alone would stop. The bytes c2 85 form the control character U+0085 and are escaped, c3 a9 is
  // printable and kept, and the lone ff is not valid UTF-8, so it is shown as a raw byte.
  EXPECT_EQ(json::debug_quoted(std::string_view("tab\there\r\n\0x\x1b\x7f\xc2\x85 \xc3\xa9\xff", 20)),
            "\"tab\\there\\r\\n\\0x\\u{1b}\\u{7f}\\u{85} \xc3\xa9\\x{ff}\"");
  EXPECT_EQ(json::struct_length_text("Footer", 2), "struct Footer with 2 elements");
  EXPECT_EQ(json::missing_field("name").message(), "missing field `name`");
  EXPECT_EQ(json::invalid_length(3, "fewer elements in array").message(),
            "invalid length 3, expected fewer elements in array");

  auto e = json::parse("[1,").error();
  EXPECT_EQ(e.debug_string(), "Error(\"EOF while parsing a value\", line: 1, column: 3)");
  EXPECT_EQ(fmt::format("{}", e), "EOF while parsing a value at line 1 column 3");
  // Without a position the text has no "at line" suffix; at() supplies one afterwards.
  EXPECT_EQ(json::Error::data("x").to_string(), "x");
  EXPECT_EQ(json::Error::data("x").at({2, 5}).to_string(), "x at line 2 column 5");
}

}  // namespace
