// The query parser's resolution of user queries against a schema, as tables
// of (query text, logical tree or error text).

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <random>
#include <string>
#include <string_view>

#include "schema/json_path.h"
#include "sorbix/query/query_parser.h"
#include "sorbix/schema/schema.h"

namespace sorbix::query {
namespace {

using schema::Field;
using schema::IndexRecordOption;
using schema::Schema;
using schema::SchemaBuilder;
using schema::Term;

// The tokenizer is only a name at this point. An unknown one still builds a schema, and the error
// appears when a query reaches the field, as the "weird" row shows.
schema::TextOptions text(IndexRecordOption record, std::string tokenizer = "default") {
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{record, true, std::move(tokenizer)};
  return o;
}

// Passing false and then true gives a field that has fast values but no index. The tables use one
// to show that a single term is refused there while a range is accepted.
schema::NumericOptions numeric(bool indexed, bool fast = false) {
  schema::NumericOptions o;
  o.indexed = indexed;
  o.fast = fast;
  return o;
}

// Schema with a field for each value type and for each way a field can refuse a query. No
// documents are written, because the parser tests need nothing beyond the schema.
struct Fixture {
  Schema schema;
  Field title{0}, body{0}, id{0}, count{0}, neg{0}, score{0}, flag{0}, date{0}, fastonly{0}, stored{0}, cat{0},
      blob{0}, ip{0}, attrs{0}, weird{0};

  Fixture() {
    SchemaBuilder b;
    // Field ids follow the order of these calls, starting at 0. The expected texts for cat, blob
    // and ip spell out ids 10, 11 and 12, so a field inserted before them breaks those rows; new
    // fields belong at the end.
    title = b.add_text_field("title", text(IndexRecordOption::WithFreqsAndPositions));
    // Frequencies without positions: single words work on body, but text that analyses to several
    // tokens fails, since it would need a phrase.
    body = b.add_text_field("body", text(IndexRecordOption::WithFreqs));
    id = b.add_text_field("id", text(IndexRecordOption::Basic, "raw"));
    count = b.add_u64_field("count", numeric(true));
    neg = b.add_i64_field("neg", numeric(true));
    score = b.add_f64_field("score", numeric(true));
    flag = b.add_bool_field("flag", numeric(true));
    schema::DateOptions d;
    d.indexed = true;
    date = b.add_date_field("date", d);
    fastonly = b.add_u64_field("fastonly", numeric(false, true));
    schema::TextOptions s;
    // Stored but not indexed, so both terms and ranges on this field give the "not declared as
    // indexed" error.
    s.stored = true;
    stored = b.add_text_field("stored", s);
    cat = b.add_facet_field("cat", schema::FacetOptions{});
    schema::BytesOptions bo;
    bo.indexed = true;
    blob = b.add_bytes_field("blob", bo);
    schema::IpAddrOptions io;
    io.indexed = true;
    ip = b.add_ip_addr_field("ip", io);
    schema::JsonObjectOptions jo;
    jo.indexing = schema::TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
    attrs = b.add_json_field("attrs", jo);
    // No tokenizer is registered as "nope", which gives the tables a field whose analysis has to
    // fail.
    weird = b.add_text_field("weird", text(IndexRecordOption::Basic, "nope"));
    schema = std::move(b).build();
  }

  QueryParser parser(std::vector<Field> defaults) const {
    return QueryParser(schema, std::move(defaults), tokenizer::TokenizerManager::make_default());
  }
};

// Gives common value types a short name:value form. The rest go through debug(), which prints the
// numeric field id instead of the name, so those expected texts depend on the order of fields in
// Fixture.
std::string render_term(const Schema& schema, const Term& term) {
  const std::string& name = schema.get_field_name(term.field());
  switch (term.typ()) {
    case schema::Type::Str: return name + ":" + std::string(*term.as_str());
    case schema::Type::U64: return fmt::format("{}:{}", name, *term.as_u64());
    case schema::Type::I64: return fmt::format("{}:{}", name, *term.as_i64());
    case schema::Type::F64: return fmt::format("{}:{}", name, *term.as_f64());
    case schema::Type::Bool: return fmt::format("{}:{}", name, *term.as_bool());
    // Integer division drops the fraction of a second: 03:04:05.678Z prints as 1704164645s, the
    // same as 03:04:05Z. The trailing s tells a date from a plain number.
    case schema::Type::Date: return fmt::format("{}:{}s", name, term.as_date()->into_timestamp_nanos() / 1000000000);
    default: return name + ":" + term.debug();
  }
}

std::string render_bound(const Schema& schema, const Bound<Term>& b) {
  switch (b.kind()) {
    case Bound<Term>::Kind::Included: return "Included " + render_term(schema, b.value());
    case Bound<Term>::Kind::Excluded: return "Excluded " + render_term(schema, b.value());
    // An unbounded end holds no term, so value() must not be read for it.
    case Bound<Term>::Kind::Unbounded: break;
  }
  return "Unbounded";
}

// Turns a tree into one line of text by recursion, keeping nesting and child order exactly as
// parsed. Nothing is simplified, so an empty clause inside another one still shows up as
// "Clause[]", and the tables can tell apart trees that would match the same documents.
std::string render(const Schema& schema, const LogicalAst& ast) {
  if (const auto* clause = ast.as_clause()) {
    std::string out = "Clause[";
    for (std::size_t i = 0; i < clause->elements.size(); ++i) {
      if (i) out += ", ";
      out += std::string(query_grammar::occur_name(clause->elements[i].occur)) + " " +
             render(schema, clause->elements[i].ast);
    }
    return out + "]";
  }
  if (const auto* boost = ast.as_boost()) return fmt::format("Boost({}, {})", render(schema, boost->ast()), boost->factor());
  // A node that is neither clause nor boost is a leaf, so as_leaf() can be dereferenced without a
  // check. Moving this line above the two tests would break that.
  const LogicalLiteral& lit = *ast.as_leaf();
  if (const auto* term = std::get_if<Term>(&lit)) return render_term(schema, *term);
  if (const auto* phrase = std::get_if<LogicalPhrase>(&lit)) {
    std::string out = "Phrase[";
    for (std::size_t i = 0; i < phrase->terms.size(); ++i) {
      if (i) out += " ";
      // Each term is followed by its position within the phrase, so "big cats" on title prints
      // title:big@0 title:cats@1.
      out += fmt::format("{}@{}", render_term(schema, phrase->terms[i].second), phrase->terms[i].first);
    }
    out += fmt::format("]~{}", phrase->slop);
    // Slop is printed even when it is 0, and a star after it marks a prefix phrase: 'big cats'*
    // ends in "]~0*".
    return phrase->prefix ? out + "*" : out;
  }
  if (const auto* range = std::get_if<LogicalRange>(&lit)) {
    // Doubled braces are fmt's escape for a literal brace; the third one opens the first
    // placeholder. The range carries its field as printable text, while the set below holds a
    // Field that has to be looked up in the schema.
    return fmt::format("Range{{{}, {}, {}, {}}}", range->field, schema::type_name(range->value_type),
                       render_bound(schema, range->lower), render_bound(schema, range->upper));
  }
  if (const auto* set = std::get_if<LogicalSet>(&lit)) {
    std::string out = "Set{" + schema.get_field_name(set->field) + ", [";
    // Elements are printed in stored order without sorting or removing repeats, which is how the
    // IN [3 1 3] row can show that the parser keeps both.
    for (std::size_t i = 0; i < set->elements.size(); ++i) out += (i ? ", " : "") + render_term(schema, set->elements[i]);
    return out + "]}";
  }
  // Whatever is left prints as "All". A further kind of literal would also end up here until it
  // gets a branch of its own.
  return "All";
}

struct Case {
  std::string_view input;
  std::string_view expected;  // the rendered tree, or "error: " and the display text
};

// Checks the logical tree only: parse_logical stops before query objects are built. A mismatch
// doesn't end the loop, so one run reports every wrong row.
void run_table(const Fixture& f, const QueryParser& parser, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const auto result = parser.parse_logical(c.input);
    // Success and failure are folded into one string, so a text accepted by mistake prints its
    // tree where the error was expected.
    const std::string got = result ? render(f.schema, *result) : "error: " + result.error().display();
    EXPECT_EQ(got, c.expected) << "input: [" << c.input << "]";
  }
}

TEST(QueryParser, TextFieldsWordsPhrasesAndDefaults) {
  const Fixture f;
  // The two default fields analyse differently: title lowercases and splits at dashes, id keeps
  // the text whole. So "Foo" becomes title:foo and id:Foo, and "well-known" is a phrase on one
  // side and a term on the other. The token count decides the shape: none gives an empty clause,
  // one a term even when quoted, several a phrase.
  run_table(f, f.parser({f.title, f.id}),
            {
                {"", "Clause[]"},
                {"  \t", "Clause[]"},
                {"Foo", "Clause[Should title:foo, Should id:Foo]"},
                {"title:Foo", "title:foo"},
                {"id:Foo-Bar", "id:Foo-Bar"},
                {"title:\"Big Cats\"", "Phrase[title:big@0 title:cats@1]~0"},
                {"title:\"big cats\"~2", "Phrase[title:big@0 title:cats@1]~2"},
                {"title:'big cats'*", "Phrase[title:big@0 title:cats@1]~0*"},
                {"title:\"cats\"", "title:cats"},
                // Dashed words and UUIDs analyse to several tokens: phrases.
                {"title:well-known", "Phrase[title:well@0 title:known@1]~0"},
                {"title:123e4567-e89b-12d3", "Phrase[title:123e4567@0 title:e89b@1 title:12d3@2]~0"},
                {"well-known", "Clause[Should Phrase[title:well@0 title:known@1]~0, Should id:well-known]"},
                {"title:'big'*",
                 "error: The phrase '\"big\"' does not produce at least two terms using the tokenizer '\"default\"'"},
                {"body:\"big cats\"", "error: The field 'body' does not have positions indexed"},
                {"body:well-known", "error: The field 'body' does not have positions indexed"},
                {"body:cats", "body:cats"},
                {"title:!!!", "Clause[]"},
                {"weird:x", "error: The tokenizer '\"nope\"' for the field '\"weird\"' is unknown"},
                {"stored:x", "error: The field 'stored' is not declared as indexed"},
                {"nofield:x", "error: Field does not exist: 'nofield'"},
                {"title.sub:x", "error: Field does not exist: 'title.sub'"},
                {"a AND", "error: Syntax Error: a AND"},
                {"a b", "Clause[Should Clause[Should title:a, Should id:a], Should Clause[Should title:b, Should id:b]]"},
                {"+a -b",
                 "Clause[Must Clause[Should title:a, Should id:a], MustNot Clause[Should title:b, Should id:b]]"},
                {"*", "All"},
                {"title:foo^2", "Boost(title:foo, 2)"},
                {"title:foo^1", "title:foo"},
                {"(title:a title:b)^0.5", "Boost(Clause[Should title:a, Should title:b], 0.5)"},
            });
}

TEST(QueryParser, TypedFields) {
  const Fixture f;
  // The integer rows sit on the limits of their types: 18446744073709551615 is the largest u64 and
  // one more overflows, and neg does the same at both ends of i64. A minus sign is an invalid
  // digit for count, a plus sign is accepted, and a sign with no digits is invalid rather than
  // empty. The two date rows that parse name the same instant, one through a +02:00 offset.
  run_table(f, f.parser({f.title}),
            {
                {"count:42", "count:42"},
                {"count:+42", "count:42"},
                {"count:18446744073709551615", "count:18446744073709551615"},
                {"count:-1", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"count:4x", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"count:''", "error: Expected a valid integer: 'ParseIntError { kind: Empty }'"},
                {"count:'+'", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"count:18446744073709551616", "error: Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
                {"neg:-5", "neg:-5"},
                {"neg:-9223372036854775808", "neg:-9223372036854775808"},
                {"neg:-9223372036854775809", "error: Expected a valid integer: 'ParseIntError { kind: NegOverflow }'"},
                {"neg:9223372036854775808", "error: Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
                {"neg:'-'", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"score:1.5", "score:1.5"},
                {"score:-2.5", "score:-2.5"},
                {"score:1e3", "score:1000"},
                {"score:'-inf'", "score:-inf"},
                {"score:NaN", "score:nan"},
                {"score:.5", "score:0.5"},
                {"score:abc", "error: Expected a float value: 'ParseFloatError { kind: Invalid }'"},
                {"score:''", "error: Expected a float value: 'ParseFloatError { kind: Empty }'"},
                {"flag:true", "flag:true"},
                {"flag:false", "flag:false"},
                {"flag:True", "error: Expected a bool value: 'ParseBoolError'"},
                {"flag:1", "error: Expected a bool value: 'ParseBoolError'"},
                {"date:'2024-01-02T03:04:05.678Z'", "date:1704164645s"},
                {"date:'2024-01-02T05:04:05+02:00'", "date:1704164645s"},
                {"date:2024-01-02", "error: The date field has an invalid format"},
                {"fastonly:5", "error: The field 'fastonly' is not declared as indexed"},
                {"cat:/a/b", "cat:Term(field=10, type=Facet, Facet(/a/b))"},
                {"cat:a", "error: The facet field is malformed: Failed to parse the facet string: 'a'"},
                {"blob:aGk=", "blob:Term(field=11, type=Bytes, [104, 105])"},
                {"blob:aGk", "error: Expected base64: 'InvalidPadding'"},
                {"ip:'10.0.0.1'", "ip:Term(field=12, type=IpAddr, ::ffff:10.0.0.1)"},
                {"ip:nope", "error: The ip field is malformed: invalid IP address syntax"},
            });
}

TEST(QueryParser, RangesSetsAndAll) {
  const Fixture f;
  // Square brackets include a bound and curly ones exclude it. A range open at both ends becomes
  // an empty clause, not All. Text bounds pass through the field's tokenizer and must give exactly
  // one token: "Apple" becomes apple, while "a-b" gives two and "!!!" none, and both get the same
  // message.
  run_table(f, f.parser({f.title}),
            {
                {"count:[1 TO 5}", "Range{count, U64, Included count:1, Excluded count:5}"},
                {"count:{* TO 5]", "Range{count, U64, Unbounded, Included count:5}"},
                {"count:>=3", "Range{count, U64, Included count:3, Unbounded}"},
                {"count:<3", "Range{count, U64, Unbounded, Excluded count:3}"},
                {"count:>*", "Clause[]"},
                {"count:[* TO *]", "Clause[]"},
                {"fastonly:[1 TO 5]", "Range{fastonly, U64, Included fastonly:1, Included fastonly:5}"},
                {"date:>=2024-01-02T03:04:05Z", "Range{date, Date, Included date:1704164645s, Unbounded}"},
                {"neg:[-5 TO -1]", "Range{neg, I64, Included neg:-5, Included neg:-1}"},
                {"title:[Apple TO kiwi]", "Range{title, Str, Included title:apple, Included title:kiwi}"},
                {"title:[a-b TO c]",
                 "error: Unsupported query: Range query boundary cannot have multiple tokens: \"a-b\"."},
                {"title:[!!! TO c]",
                 "error: Unsupported query: Range query boundary cannot have multiple tokens: \"!!!\"."},
                {"attrs:[1 TO 2]", "error: Unsupported query: Range query are not supported on json field."},
                {"attrs.x:[1 TO 2]", "error: Unsupported query: Range query are not supported on json field."},
                {"title.x:[a TO b]", "error: Unsupported query: Json path is not supported for field \"title\""},
                {"stored:[a TO b]", "error: The field 'stored' is not declared as indexed"},
                {"nofield:[1 TO 2]", "error: Field does not exist: 'nofield'"},
                {">5", "error: Unsupported query: Range query need to target a specific field."},
                {"count:>=x", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"count:IN [3 1 3]", "Set{count, [count:3, count:1, count:3]}"},
                {"count:IN []", "Set{count, []}"},
                {"title:IN [Foo 'bar']", "Set{title, [title:foo, title:bar]}"},
                {"count:IN [1 x]", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"IN [a]", "error: Unsupported query: Range query need to target a specific field."},
                {"nofield:IN [a]", "error: Field does not exist: 'nofield'"},
                {"title:*", "error: Unsupported query: Range query need to target a specific field."},
                {"* -title:x", "Clause[Should All, MustNot title:x]"},
            });
}

TEST(QueryParser, ExclusionsAndEmptyLeaves) {
  const Fixture f;
  // One word without tokens is accepted as an empty clause, but a group made up of such words
  // alone, or a boosted one, is refused with the message for pure exclusions. As soon as a real
  // term stands beside it, the empty clause is kept as a child and the query goes through.
  run_table(f, f.parser({f.title}),
            {
                {"-foo", "error: Invalid query: Only excluding terms given"},
                {"NOT foo", "error: Invalid query: Only excluding terms given"},
                {"foo -bar", "Clause[Should title:foo, MustNot title:bar]"},
                {"!!!", "Clause[]"},
                {"!!! ???", "error: Invalid query: Only excluding terms given"},
                {"(!!!)^2", "error: Invalid query: Only excluding terms given"},
                {"!!! foo", "Clause[Should Clause[], Should title:foo]"},
                {"count:[* TO *] foo", "Clause[Should Clause[], Should title:foo]"},
            });
}

TEST(QueryParser, ErrorsComeInTreeOrder) {
  const Fixture f;
  // Rows holding more than one fault show which is reported: the leftmost leaf wins, also when it
  // is nested in parentheses. In IN [1 x 99999999999999999999] the bad digit comes before the
  // overflow, so the digit error is the result.
  run_table(f, f.parser({f.title}),
            {
                {"count:x flag:y", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"flag:y count:x", "error: Expected a bool value: 'ParseBoolError'"},
                {"(a (flag:y)) count:x", "error: Expected a bool value: 'ParseBoolError'"},
                // The only-excluding error comes after every leaf error.
                {"-count:x", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                // Lower bound before upper bound.
                {"count:[x TO 99999999999999999999]",
                 "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"count:[1 TO 99999999999999999999]",
                 "error: Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
                {"count:IN [1 x 99999999999999999999]",
                 "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
            });
  // Default fields in order: the first that fails is reported.
  run_table(f, f.parser({f.count, f.flag, f.title}),
            {
                {"abc", "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
                {"7", "error: Expected a bool value: 'ParseBoolError'"},
                {"title:7", "title:7"},
            });
  // Fields sharing a tokenizer: one analysis, each field its own terms.
  run_table(f, f.parser({f.title, f.body, f.id}),
            {
                {"Cats", "Clause[Should title:cats, Should body:cats, Should id:Cats]"},
                {"title:[A TO b] Cats", "Clause[Should Range{title, Str, Included title:a, Included title:b}, "
                                        "Should Clause[Should title:cats, Should body:cats, Should id:Cats]]"},
            });
  // For "a-b", body fails first because two tokens need positions. For "a", body is satisfied with
  // a single term, and the error then comes from stored.
  run_table(f, f.parser({f.body, f.stored}),
            {
                {"a-b", "error: The field 'body' does not have positions indexed"},
                {"a", "error: The field 'stored' is not declared as indexed"},
            });
}

TEST(QueryParser, ParserSettings) {
  const Fixture f;
  // Without default fields a bare word has nowhere to go and is an error; naming a field still
  // works.
  run_table(f, f.parser({}),
            {
                {"foo", "error: No default field declared and no field specified in query"},
                {"title:foo", "title:foo"},
            });
  QueryParser conjunction = f.parser({f.title});
  // Changes how terms written side by side are joined, from Should to Must. An explicit OR still
  // gives Should, and a minus sign still gives MustNot.
  conjunction.set_conjunction_by_default();
  run_table(f, conjunction,
            {
                {"a b", "Clause[Must title:a, Must title:b]"},
                {"a OR b", "Clause[Should title:a, Should title:b]"},
                {"a -b", "Clause[Must title:a, MustNot title:b]"},
            });
  QueryParser boosted = f.parser({f.title, f.id});
  boosted.set_field_boost(f.title, 2.0f);
  // A field boost of 1 leaves no trace in the tree: id:foo is printed bare next to the boosted
  // title:foo. A boost in the query is wrapped around the field's own and not multiplied into it,
  // so title:foo^3 has two levels.
  boosted.set_field_boost(f.id, 1.0f);
  run_table(f, boosted,
            {
                {"foo", "Clause[Should Boost(title:foo, 2), Should id:foo]"},
                {"title:foo^3", "Boost(Boost(title:foo, 2), 3)"},
            });
}

TEST(QueryParser, JsonFields) {
  const Fixture f;
  // Builds the expected text from a real term, so the rows don't have to spell out how a JSON path
  // is encoded. The order of calls matters: the path is written first, then closed with the value
  // type, and the text is appended last.
  const auto json_term = [&](std::string_view path, schema::Type type, std::string_view value) {
    Term t = Term::with_capacity(0);
    auto writer = schema::JsonTermWriter::from_field_and_json_path(f.attrs, path, false, t);
    writer.close_path_and_set_type(type);
    t.append_text(value);
    return render_term(f.schema, t);
  };
  const QueryParser parser = f.parser({f.title});
  auto parsed = parser.parse_logical("attrs.color:Red");
  ASSERT_TRUE(parsed.has_value());
  // The value is lowercased because attrs uses the "default" tokenizer; the path is passed on as
  // written.
  EXPECT_EQ(render(f.schema, *parsed), json_term("color", schema::Type::Str, "red"));

  parsed = parser.parse_logical("attrs.size:'big one'");
  ASSERT_TRUE(parsed.has_value());
  // Each token of the phrase carries the full path and type, so both terms are built with "size"
  // and differ in the word alone.
  EXPECT_EQ(render(f.schema, *parsed),
            "Phrase[" + json_term("size", schema::Type::Str, "big") + "@0 " +
                json_term("size", schema::Type::Str, "one") + "@1]~0");

  // A number is tried as a typed value first, then as text.
  parsed = parser.parse_logical("attrs.n:5");
  ASSERT_TRUE(parsed.has_value());
  const LogicalClause* both = parsed->as_clause();
  ASSERT_NE(both, nullptr);
  // Must be fatal, since elements 0 and 1 are read right after it.
  ASSERT_EQ(both->elements.size(), 2U);
  // The typed reading comes first and the text reading second. std::get throws if the leaf is not
  // a term, which fails the test as well.
  const Term& typed = std::get<Term>(*both->elements[0].ast.as_leaf());
  EXPECT_EQ(typed.json_value_type(), schema::Type::I64);
  EXPECT_EQ(render(f.schema, both->elements[1].ast), json_term("n", schema::Type::Str, "5"));

  // With a JSON default field, an unknown field name is a path inside it.
  const QueryParser json_default = f.parser({f.attrs});
  parsed = json_default.parse_logical("color:red");
  ASSERT_TRUE(parsed.has_value());
  // Expects the same term as attrs.color:red would give, although the query doesn't mention attrs.
  EXPECT_EQ(render(f.schema, *parsed), json_term("color", schema::Type::Str, "red"));
}

TEST(QueryParser, ParsingIsRepeatableAndShared) {
  const Fixture f;
  const QueryParser parser = f.parser({f.title, f.id});
  // Two parses of one text by the same const parser must give equal trees, so no state may carry
  // over from the first call. The text mixes a phrase, a range and an exclusion to take equality
  // through several kinds of node.
  const auto first = parser.parse_logical("title:\"a b\" count:[1 TO 2} -c");
  const auto second = parser.parse_logical("title:\"a b\" count:[1 TO 2} -c");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, *second);
  // A copied tree has to compare equal to its source, nested nodes included.
  LogicalAst copy = *first;
  EXPECT_EQ(copy, *first);
}

}  // namespace
}  // namespace sorbix::query

namespace sorbix::query {
namespace {

// Random query texts over every field type: the parser returns a query or an
// error, never stops, and an accepted text converts to query objects.
TEST(QueryParser, RandomTextsNeverCrash) {
  const Fixture f;
  // With attrs among the defaults, "nofield:" can be taken as a path inside it, so more of the
  // random texts get past name lookup.
  QueryParser parser = f.parser({f.title, f.id, f.attrs});
  // Fuzzy settings on body send its words through the fuzzy conversion as well, which the tables
  // above do not reach.
  parser.set_field_fuzzy(f.body, Fuzzy{true, 2, false});
  // Fragments are joined without regard to syntax, which gives unbalanced parentheses, dangling
  // operators and field names without values. "\xff" is not valid UTF-8, while "\xc3\xa9" is a
  // valid two-byte character.
  const std::vector<std::string_view> pieces = {
      "title:", "body:", "id:", "count:", "neg:", "score:", "flag:", "date:", "fastonly:", "stored:", "cat:",
      "blob:", "ip:", "attrs.", "attrs:", "weird:", "nofield:", "a", "B-c", "'x y'", "\"p q\"~1", "'r s'*",
      "[1 TO 5]", "{* TO x]", ">=2024-01-01T00:00:00Z", "IN [1 2]", "*", "-", "+", "NOT ", "AND ", "OR ", "(", ")",
      "^2", " ", "\t", "true", "-5", "1.5", "/a/b", "aGk=", "::1", "\xff", "\xc3\xa9", "!!!"};
  // The sequence of mt19937_64 is fixed by the standard, and the plain remainders below avoid
  // library-specific distributions, so a given seed produces the same texts everywhere.
  std::mt19937_64 rng(2026);
  std::size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // n is drawn once, in the loop's initialiser, and lies between 0 and 9; in the condition it
    // would be drawn again on every pass. Zero leaves the text empty, which is a case worth
    // having.
    for (std::size_t k = 0, n = rng() % 10; k < n; ++k) text += pieces[rng() % pieces.size()];
    auto query = parser.parse_query(text);
    if (query) {
      ++accepted;
      // Fatal, because the next line dereferences the pointer. Calling debug() also walks the
      // converted query, not just the parse.
      ASSERT_NE(*query, nullptr) << text;
      EXPECT_FALSE((*query)->debug().empty());
    } else {
      EXPECT_FALSE(query.error().display().empty()) << text;
    }
  }
  // Without this the test could pass with every text refused and the conversion to query objects
  // never run.
  EXPECT_GT(accepted, 0U);
}

}  // namespace
}  // namespace sorbix::query
