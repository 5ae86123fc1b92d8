/*
 * Checks how the option records of schema fields are read from JSON and written back. Reading goes
 * through read, which parses the text and then decodes it into the requested record, while write
 * turns a record into a JSON value and then into text. One test runs a table of inputs against
 * exact error messages, choosing the record type by name through read_error. The others pin the
 * values given to absent keys, the exact written text, and that written records read back equal.
 */
#include "schema/field_options_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sorbix/json/document.h"
#include "sorbix/json/writer.h"

namespace {

using namespace sorbix::schema;
namespace json = sorbix::json;

// Returns the decoded record or the error message as text. A parse failure gets the prefix "not
// JSON: ", so a typo in a test input cannot be mistaken for the decoding error a case expects.
template <class T>
std::expected<T, std::string> read(std::string_view text) {
  json::Document doc;
  const auto root = doc.parse(text);
  if (!root) return std::unexpected("not JSON: " + root.error().to_string());
  // The type of out tells decode which record to read. It is default-constructed first, so T needs
  // a default constructor, and it is returned only when decode succeeds.
  T out;
  if (auto ok = decode(*root, out); !ok) return std::unexpected(ok.error().message());
  return out;
}

// Output is compact, without spaces, and keys keep the order in which to_json adds them, so the
// tests can compare whole strings.
template <class T>
std::string write(const T& options) {
  return json::to_string(to_json(options));
}

// Error text of reading `text` as the named record; empty when it reads.
std::string read_error(const std::string& record, const std::string& text) {
  // Maps a name known at run time to an instance of read, whose record type must be fixed at
  // compile time. The table is built once, on the first call. A new record type needs an entry
  // here before cases can name it.
  static const std::map<std::string, std::function<std::string(std::string_view)>> readers = {
      {"text", [](std::string_view t) { auto r = read<TextOptions>(t); return r ? "" : r.error(); }},
      {"indexing", [](std::string_view t) { auto r = read<TextFieldIndexing>(t); return r ? "" : r.error(); }},
      {"numeric", [](std::string_view t) { auto r = read<NumericOptions>(t); return r ? "" : r.error(); }},
      {"date", [](std::string_view t) { auto r = read<DateOptions>(t); return r ? "" : r.error(); }},
      {"facet", [](std::string_view t) { auto r = read<FacetOptions>(t); return r ? "" : r.error(); }},
      {"bytes", [](std::string_view t) { auto r = read<BytesOptions>(t); return r ? "" : r.error(); }},
      {"json", [](std::string_view t) { auto r = read<JsonObjectOptions>(t); return r ? "" : r.error(); }},
      {"ip", [](std::string_view t) { auto r = read<IpAddrOptions>(t); return r ? "" : r.error(); }},
  };
  // at throws std::out_of_range for an unknown name, so a misspelled record in a case fails loudly
  // instead of passing as an empty error.
  return readers.at(record)(text);
}

// When several required keys are absent, the first in the record's own order is reported. That
// order differs between records: for ip it is fast, stored, indexed, fieldnorms, so an object
// lacking both stored and indexed complains about stored. Unknown keys are errors here, and the
// message lists the accepted names in the same order.
TEST(FieldOptionsJson, ReadingErrors) {
  struct Case {
    std::string record;
    std::string text;
    std::string error;  // empty: reads without error
  };
  // The fast option accepts two shapes, and a failure in either is folded into this one message.
  // The inner cause is lost: a number, an unknown key or a repeated key inside the tokenizer
  // object all give this text rather than their own errors.
  const std::string untagged = "data did not match any variant of untagged enum FastFieldTextOptions";
  // In array form the reported length is the position of the first required element that is
  // absent, not the number of elements given. For numeric, [true] sets indexed; fieldnorms and
  // fast may be left out, so the error arises at stored and says length 3, the same as for [true,
  // null, false]. An array that is too long reports its real length with a different ending. For
  // json, indexing may be absent from an object, but an array must hold it, if only as null.
  const std::vector<Case> cases = {
      // Required keys, reported in table order.
      {"numeric", R"({"fast": true})", "missing field `indexed`"},
      {"numeric", R"({"indexed": true})", "missing field `stored`"},
      {"numeric", R"({"stored": true})", "missing field `indexed`"},
      {"bytes", R"({"indexed": true, "fieldnorms": null, "stored": false})", "missing field `fast`"},
      {"date", R"({"indexed": true, "stored": true})", "missing field `fieldnorms`"},
      {"facet", "{}", "missing field `stored`"},
      {"json", R"({"stored": true})", "missing field `fast`"},
      {"json", R"({"fast": true})", "missing field `stored`"},
      {"ip", R"({"fast": true, "fieldnorms": true})", "missing field `stored`"},
      {"ip", R"({"fast": true, "stored": true, "fieldnorms": true})", "missing field `indexed`"},
      // Repeats of known keys fail; a key the record does not know is a
      // damaged name (one bit of "record" makes "becord"), never skipped.
      {"numeric", R"({"indexed": true, "indexed": false, "stored": true})", "duplicate field `indexed`"},
      {"numeric", R"({"indexed": true, "boost": 2, "stored": true})",
       "unknown field `boost`, expected one of `indexed`, `fieldnorms`, `fast`, `stored`, `coerce`"},
      {"indexing", R"({"becord": "position", "fieldnorms": true, "tokenizer": "default"})",
       "unknown field `becord`, expected one of `record`, `fieldnorms`, `tokenizer`"},
      {"text", R"({"indexing": null, "Stored": true, "fast": false})",
       "unknown field `Stored`, expected one of `indexing`, `stored`, `fast`, `coerce`"},
      {"text", R"({"fast": {"with_tokenizer": "raw", "other": 1}})", untagged},
      {"facet", R"({"stored": true, "stoted": true})", "unknown field `stoted`, expected `stored`"},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": true, "precisioo": "seconds"})",
       "unknown field `precisioo`, expected one of `indexed`, `fieldnorms`, `fast`, `stored`, `precision`"},
      {"json", R"({"stored": true, "fast": false, "expand_dots": true})",
       "unknown field `expand_dots`, expected one of `stored`, `indexing`, `fast`, `expand_dots_enabled`"},
      {"bytes", R"({"indexed": true, "fast": true, "stored": true, "x": 1})",
       "unknown field `x`, expected one of `indexed`, `fieldnorms`, `fast`, `stored`"},
      {"ip", R"({"fast": true, "stored": true, "indexed": true, "fieldnorms": true, "x": 1})",
       "unknown field `x`, expected one of `fast`, `stored`, `indexed`, `fieldnorms`"},
      {"text", R"({"stored": true, "stored": true})", "duplicate field `stored`"},
      {"indexing", R"({"tokenizer": "a", "tokenizer": "b"})", "duplicate field `tokenizer`"},
      // Wrong JSON types.
      {"numeric", "5", "invalid type: integer `5`, expected struct NumericOptionsDeser"},
      {"text", R"("x")", "invalid type: string \"x\", expected struct TextOptions"},
      {"indexing", "true", "invalid type: boolean `true`, expected struct TextFieldIndexing"},
      {"date", "null", "invalid type: null, expected struct DateOptions"},
      {"facet", "1.5", "invalid type: floating point `1.5`, expected struct FacetOptions"},
      {"bytes", "-1", "invalid type: integer `-1`, expected struct BytesOptionsDeser"},
      {"json", "{}", "missing field `stored`"},
      {"json", "false", "invalid type: boolean `false`, expected struct JsonObjectOptions"},
      {"ip", R"("ip")", "invalid type: string \"ip\", expected struct IpAddrOptions"},
      {"numeric", R"({"indexed": 1, "stored": true})", "invalid type: integer `1`, expected a boolean"},
      {"numeric", R"({"indexed": null, "stored": true})", "invalid type: null, expected a boolean"},
      {"numeric", R"({"indexed": true, "fieldnorms": "yes", "stored": true})",
       "invalid type: string \"yes\", expected a boolean"},
      {"indexing", R"({"tokenizer": 5})", "invalid type: integer `5`, expected a string"},
      // Enumerations.
      {"indexing", R"({"record": "positions"})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {"indexing", R"({"record": "Position"})",
       "unknown variant `Position`, expected one of `basic`, `freq`, `position`"},
      {"indexing", R"({"record": 1})", "invalid type: integer `1`, expected string or map"},
      {"indexing", R"({"record": {}})", "invalid value: map, expected map with a single key"},
      {"indexing", R"({"record": {"basic": null, "freq": null}})", "invalid value: map, expected map with a single key"},
      {"indexing", R"({"record": {"position": 1}})", "invalid type: integer `1`, expected unit"},
      {"indexing", R"({"record": {"position": {}}})", ""},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": true, "precision": "Seconds"})",
       "unknown variant `Seconds`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
      // The fast-field option is a flag or a tokenizer object, nothing else.
      {"text", R"({"fast": null})", untagged},
      {"text", R"({"fast": "raw"})", untagged},
      {"text", R"({"fast": {}})", untagged},
      {"text", R"({"fast": 1})", untagged},
      {"text", R"({"fast": ["raw"]})", untagged},
      {"text", R"({"fast": {"with_tokenizer": 1}})", untagged},
      {"text", R"({"fast": {"with_tokenizer": "a", "with_tokenizer": "b"}})", untagged},
      {"json", R"({"stored": true, "fast": null})", untagged},
      // Array forms.
      {"numeric", "[true]", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {"numeric", "[true, null, false]", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {"numeric", "[true, null, false, true]", ""},
      {"numeric", "[true, null, false, true, false, 1]", "invalid length 6, expected 5 elements in sequence"},
      {"date", "[true, true, false]", "invalid length 3, expected struct DateOptions with 5 elements"},
      {"facet", "[]", "invalid length 0, expected struct FacetOptions with 1 element"},
      {"facet", "[true, false]", "invalid length 2, expected 1 element in sequence"},
      {"bytes", "[true, null]", "invalid length 2, expected struct BytesOptionsDeser with 4 elements"},
      {"json", "[true]", "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {"json", "[true, null]", "invalid length 2, expected struct JsonObjectOptions with 4 elements"},
      {"json", "[true, null, false]", ""},
      {"ip", "[true, true, true]", "invalid length 3, expected struct IpAddrOptions with 4 elements"},
      {"text", "[]", ""},
      {"text", "[null, true, false, false, 1]", "invalid length 5, expected 4 elements in sequence"},
      {"indexing", "[]", ""},
  };
  // Messages are compared in full, so a change of wording, key order or quoting in the decoder
  // shows up here. An input that should read is listed with an empty error.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.record, c.text), c.error) << c.record << " " << c.text;
}

// Values in the expected NumericOptions stand for indexed, fieldnorms, fast, stored, coerce. An
// absent fieldnorms copies indexed: the first input gives true and the second false. An absent
// fast or coerce gives false.
TEST(FieldOptionsJson, DefaultsOfMissingKeys) {
  EXPECT_EQ(*read<NumericOptions>(R"({"indexed": true, "fast": false, "stored": true})"),
            (NumericOptions{true, true, false, true, false}));
  EXPECT_EQ(*read<NumericOptions>(R"({"indexed": false, "stored": true})"),
            (NumericOptions{false, false, false, true, false}));
  // Null counts as absent for fieldnorms, so it follows indexed again. An explicit false, as in
  // the next check, is kept even though indexed is true.
  EXPECT_EQ(*read<NumericOptions>(R"({"indexed": true, "fieldnorms": null, "stored": true})"),
            (NumericOptions{true, true, false, true, false}));
  EXPECT_EQ(*read<NumericOptions>(R"({"indexed": true, "fieldnorms": false, "stored": true, "coerce": true})"),
            (NumericOptions{true, false, false, true, true}));
  // The array form follows the same defaults: null in second place takes the value of indexed, and
  // the missing fifth element leaves coerce false.
  EXPECT_EQ(*read<NumericOptions>("[true, null, false, true]"), (NumericOptions{true, true, false, true, false}));
  EXPECT_EQ(*read<BytesOptions>(R"({"indexed": false, "fast": true, "stored": false})"),
            (BytesOptions{false, false, true, false}));

  // No key of the text record is required, so an empty object equals a default-built record.
  EXPECT_EQ(*read<TextOptions>("{}"), TextOptions{});
  const TextOptions with_indexing = *read<TextOptions>(R"({"indexing": {}})");
  // An empty indexing object still switches indexing on, with the defaults checked below, whereas
  // null leaves it unset. The fatal check guards the dereference that follows.
  ASSERT_TRUE(with_indexing.indexing);
  EXPECT_EQ(*with_indexing.indexing, (TextFieldIndexing{IndexRecordOption::Basic, true, "default"}));
  EXPECT_FALSE(read<TextOptions>(R"({"indexing": null})")->indexing);
  const TextOptions fast = *read<TextOptions>(R"({"fast": {"with_tokenizer": "raw"}})");
  EXPECT_TRUE(fast.fast.is_enabled());
  EXPECT_EQ(fast.fast.tokenizer_name(), "raw");
  EXPECT_EQ(read<TextOptions>(R"({"fast": true})")->fast, FastFieldTextOptions::enabled(true));
  // An enumeration value may be a plain string or an object with one key, the variant name, whose
  // value is null or an empty object.
  EXPECT_EQ(read<TextFieldIndexing>(R"({"record": {"position": null}})")->record,
            IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(read<TextFieldIndexing>(R"({"record": "freq"})")->record, IndexRecordOption::WithFreqs);

  // Only precision is left to its default here. Unlike numeric, the date record requires
  // fieldnorms and does not derive it from indexed.
  EXPECT_EQ(read<DateOptions>(R"({"indexed": true, "fieldnorms": false, "stored": true})")->precision,
            sorbix::DateTimePrecision::Seconds);
  EXPECT_EQ(read<DateOptions>(R"({"indexed": true, "fieldnorms": false, "stored": true, "precision": "microseconds"})")
                ->precision,
            sorbix::DateTimePrecision::Microseconds);
  EXPECT_EQ(read<FacetOptions>("[true]")->stored, true);
  const JsonObjectOptions json_options = *read<JsonObjectOptions>(R"({"stored": true, "fast": false})");
  EXPECT_FALSE(json_options.indexing);
  EXPECT_FALSE(json_options.expand_dots_enabled);
}

// Optional parts are treated differently by record. Text drops indexing when unset and coerce when
// false, and numeric also drops a false coerce, while the JSON object record writes an unset
// indexing as null.
TEST(FieldOptionsJson, WrittenForms) {
  TextOptions indexed;
  indexed.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  indexed.stored = true;
  indexed.fast = FastFieldTextOptions::enabled(true);
  TextOptions tokenized;
  tokenized.fast = FastFieldTextOptions::with_tokenizer("raw");
  tokenized.coerce = true;
  JsonObjectOptions json_options;
  json_options.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, false, "en_stem"};
  json_options.expand_dots_enabled = true;

  EXPECT_EQ(write(TextOptions{}), R"({"stored":false,"fast":false})");
  EXPECT_EQ(write(indexed),
            R"({"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":true,"fast":true})");
  // With a tokenizer, fast becomes an object instead of a flag; coerce appears because it is true.
  EXPECT_EQ(write(tokenized), R"({"stored":false,"fast":{"with_tokenizer":"raw"},"coerce":true})");
  EXPECT_EQ(write(NumericOptions{true, true, false, true, false}),
            R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true})");
  EXPECT_EQ(write(NumericOptions{true, true, false, true, true}),
            R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true,"coerce":true})");
  EXPECT_EQ(write(DateOptions{true, true, true, true, sorbix::DateTimePrecision::Milliseconds}),
            R"({"indexed":true,"fieldnorms":true,"fast":true,"stored":true,"precision":"milliseconds"})");
  EXPECT_EQ(write(FacetOptions{true}), R"({"stored":true})");
  EXPECT_EQ(write(BytesOptions{true, false, true, false}),
            R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false})");
  EXPECT_EQ(write(JsonObjectOptions{}), R"({"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false})");
  EXPECT_EQ(write(json_options),
            R"({"stored":false,"indexing":{"record":"freq","fieldnorms":false,"tokenizer":"en_stem"},"fast":false,)"
            R"("expand_dots_enabled":true})");
  // Key order for ip starts with fast and stored, unlike the other records that have an indexed
  // key and start with it.
  EXPECT_EQ(write(IpAddrOptions{true, false, true, false}),
            R"({"fast":true,"stored":false,"indexed":true,"fieldnorms":false})");

  // Everything written reads back equal.
  EXPECT_EQ(*read<TextOptions>(write(indexed)), indexed);
  EXPECT_EQ(*read<TextOptions>(write(tokenized)), tokenized);
  EXPECT_EQ(*read<TextOptions>(write(TextOptions{})), TextOptions{});
  EXPECT_EQ(*read<JsonObjectOptions>(write(json_options)), json_options);
  for (bool a : {false, true}) {
    for (bool b : {false, true}) {
      // The four combinations include fieldnorms differing from indexed. With a true and b false,
      // fieldnorms is written as false; were it left out, the reader would fill in true. Since
      // coerce equals a, both its written and its omitted form are read back.
      const NumericOptions n{a, b, !a, b, a};
      EXPECT_EQ(*read<NumericOptions>(write(n)), n);
      const BytesOptions by{a, b, !b, a};
      EXPECT_EQ(*read<BytesOptions>(write(by)), by);
      // The last two values are the opposites of the first two, so each combination mixes true and
      // false flags.
      const IpAddrOptions ip{a, b, !a, !b};
      EXPECT_EQ(*read<IpAddrOptions>(write(ip)), ip);
    }
  }
  // Seconds is also what the reader assumes for an absent precision, so Nanoseconds is the case
  // that proves the value is really carried through the text.
  for (auto p : {sorbix::DateTimePrecision::Seconds, sorbix::DateTimePrecision::Nanoseconds}) {
    // Fieldnorms is true while indexed is false, a pair that must survive because the date record
    // keeps the two independent.
    const DateOptions d{false, true, false, true, p};
    EXPECT_EQ(*read<DateOptions>(write(d)), d);
  }
}

}  // namespace
