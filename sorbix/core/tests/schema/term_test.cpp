/*
 * Checks terms down to their bytes: four bytes of field number, highest first, one type code, then
 * the value. Values are encoded so that comparing bytes ranks them as comparing values would;
 * tables fix the exact bytes and random values test the order. In a JSON term the value part holds
 * a path, an end byte, an inner type code and the inner value. JsonTermWriter writes all but the
 * last into a Term owned by the caller, so the path must be closed before value bytes are
 * appended. The final tests turn query phrases and tokens into such terms.
 */
#include "sorbix/schema/term.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "schema/json_path.h"
#include "sorbix/tokenizer/tokenizer_manager.h"

namespace {

using namespace sorbix::schema;
using sorbix::DateTime;
using Bytes = std::vector<std::uint8_t>;

// Copies the whole term, with its five header bytes, while value_of copies only what follows them.
// As vectors of unsigned bytes the results compare lexicographically, which the order checks
// depend on.
Bytes bytes_of(const Term& t) { return Bytes(t.serialized_term().begin(), t.serialized_term().end()); }
Bytes value_of(const Term& t) { return Bytes(t.value_bytes().begin(), t.value_bytes().end()); }
// Takes a string_view so that zero bytes survive. Callers with a zero inside must build a
// std::string with an explicit length, since a plain literal would be cut at the first zero.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr std::int64_t kSec = 1'000'000'000;

// For i64 the top bit is flipped, so -1 becomes 7F FF... and sorts below 0 at 80 00.... For f64 a
// positive value gets its sign bit set, 1.0 going from 3FF0... to BFF0..., and a negative one has
// all bits inverted, -1.0 going from BFF0... to 400FFF.... A bool takes eight bytes like a number.
// Text is plain UTF-8 with no length or terminator, so an empty text leaves just the header.
TEST(Term, EncodingsByteTable) {
  struct Case {
    const char* label;
    Term term;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"u64 5", Term::from_field_u64(Field(1), 5), {0, 0, 0, 1, 'u', 0, 0, 0, 0, 0, 0, 0, 5}},
      {"i64 -1", Term::from_field_i64(Field(0), -1), {0, 0, 0, 0, 'i', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"i64 0", Term::from_field_i64(Field(0), 0), {0, 0, 0, 0, 'i', 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"f64 1.0", Term::from_field_f64(Field(0), 1.0), {0, 0, 0, 0, 'f', 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"f64 -1.0", Term::from_field_f64(Field(0), -1.0),
       {0, 0, 0, 0, 'f', 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bool", Term::from_field_bool(Field(0x01020304), true), {1, 2, 3, 4, 'o', 0, 0, 0, 0, 0, 0, 0, 1}},
      {"text", Term::from_field_text(Field(2), "hé"), {0, 0, 0, 2, 's', 'h', 0xC3, 0xA9}},
      {"empty text", Term::from_field_text(Field(2), ""), {0, 0, 0, 2, 's'}},
      {"facet", Term::from_typed_bytes(Type::Facet, Field(3), text_bytes(std::string("a\0b", 3))),
       {0, 0, 0, 3, 'h', 'a', 0, 'b'}},
      {"bytes", Term::from_field_bytes(Field(0), Bytes{9, 8}), {0, 0, 0, 0, 'b', 9, 8}},
      {"ip ::1", Term::from_field_ip_addr(Field(0), Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {0, 0, 0, 0, 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(c.term), c.expected) << c.label;
}

// Rounding is toward zero, not down: -1.5 seconds becomes -1, where a floor would give -2. Times
// that differ only in their fraction of a second therefore share one term.
TEST(Term, DatesAreCutToWholeSecondsTowardZero) {
  const auto seconds_of = [](std::int64_t nanos) {
    return Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(nanos)).as_date()->into_timestamp_nanos();
  };
  EXPECT_EQ(seconds_of(kSec + kSec / 2), kSec);
  EXPECT_EQ(seconds_of(-kSec - kSec / 2), -kSec);
  EXPECT_EQ(seconds_of(999'999'999), 0);
  EXPECT_EQ(Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(kSec)).typ(), Type::Date);
  // Encoded as I64 of the nanosecond count.
  EXPECT_EQ(value_of(Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(kSec + 5))),
            value_of(Term::from_field_i64(Field(0), kSec)));
}

// The byte order of encoded values must be their value order.
template <class T, class Make>
void check_order(std::vector<T> values, Make make, const char* label) {
  std::vector<Term> terms;
  for (const T& v : values) terms.push_back(make(v));
  std::vector<std::size_t> by_value(values.size()), by_bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) by_value[i] = by_bytes[i] = i;
  // Each pair is compared in both directions. For equal values both are false, so their bytes must
  // be equal too, which a single less-than check would not show. The 155 u64 values give 11,935
  // pairs.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    for (std::size_t j = i + 1; j < values.size(); ++j) {
      const bool value_less = values[i] < values[j];
      // Vectors compare from the first byte on, so this holds only if the most significant byte is
      // stored first.
      const bool bytes_less = value_of(terms[i]) < value_of(terms[j]);
      const bool value_greater = values[j] < values[i];
      const bool bytes_greater = value_of(terms[j]) < value_of(terms[i]);
      ASSERT_EQ(value_less, bytes_less) << label << " " << i << " " << j;
      ASSERT_EQ(value_greater, bytes_greater) << label << " " << i << " " << j;
    }
  }
}

// The seed is fixed, so a failing pair comes back on the next run of the same build. Limits are
// listed by hand because random values would hardly ever hit them.
TEST(Term, ByteOrderIsValueOrderOnRandomValues) {
  std::mt19937_64 rng(42);
  // 255 and 256 differ in two bytes, so storing the low byte first would rank them the wrong way
  // round.
  std::vector<std::uint64_t> u64s = {0, 1, 255, 256, std::numeric_limits<std::uint64_t>::max()};
  std::vector<std::int64_t> i64s = {0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};
  // Keep -0.0 and NaN out of this list: the < operator calls -0.0 equal to 0.0 and does not rank
  // NaN at all, while their bytes do have an order. FloatSpecialValues covers them.
  std::vector<double> f64s = {0.0, 1.0, -1.0, 1e-300, -1e-300, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
  for (int i = 0; i < 150; ++i) {
    // The random shift of 0 to 63 bits spreads the values over all magnitudes; without it nearly
    // all of them would be huge.
    u64s.push_back(rng() >> (rng() % 64));
    // The shift is done on the signed value, so negative numbers stay negative while they shrink.
    i64s.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    // Scales by a power of two from -100 to 99, which gives both signs and a wide range of
    // exponents.
    f64s.push_back(std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())), static_cast<int>(rng() % 200) - 100));
  }
  check_order(u64s, [](std::uint64_t v) { return Term::from_field_u64(Field(0), v); }, "u64");
  check_order(i64s, [](std::int64_t v) { return Term::from_field_i64(Field(0), v); }, "i64");
  check_order(f64s, [](double v) { return Term::from_field_f64(Field(0), v); }, "f64");
  std::vector<std::int64_t> seconds;
  // Date terms keep whole seconds only. Without this rounding two values within one second would
  // differ while their bytes were equal, and the check would fail.
  for (auto v : i64s) seconds.push_back(v / kSec * kSec);
  check_order(seconds, [](std::int64_t v) { return Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(v)); },
              "date");
  check_order(std::vector<int>{0, 1}, [](int v) { return Term::from_field_bool(Field(0), v != 0); }, "bool");
  // A first byte of FF must rank above 00; read as a signed byte it would be -1 and come out
  // below.
  std::vector<Ipv6Addr> ips = {Ipv6Addr{}, Ipv6Addr{0xFF}};
  for (int i = 0; i < 50; ++i) {
    Ipv6Addr a;
    for (auto& b : a) b = static_cast<std::uint8_t>(rng() % 3);  // many shared prefixes
    ips.push_back(a);
  }
  check_order(ips, [](const Ipv6Addr& v) { return Term::from_field_ip_addr(Field(0), v); }, "ip");
}

// Covers the values that < on doubles cannot rank. The two zeros end up as neighbours: -0.0 is
// encoded as 7FFF...FF and 0.0 as 8000...00.
TEST(Term, FloatSpecialValues) {
  // -0.0 sorts just below 0.0 and both survive the round trip.
  const Term neg_zero = Term::from_field_f64(Field(0), -0.0);
  const Term zero = Term::from_field_f64(Field(0), 0.0);
  EXPECT_LT(value_of(neg_zero), value_of(zero));
  EXPECT_TRUE(std::signbit(*neg_zero.as_f64()));
  EXPECT_FALSE(std::signbit(*zero.as_f64()));
  EXPECT_LT(value_of(Term::from_field_f64(Field(0), -1e-300)), value_of(neg_zero));
  // A positive NaN sorts above +inf, a negative one below -inf; NaN round-trips.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Term pos_nan = Term::from_field_f64(Field(0), nan);
  // With the sign bit set all bits are inverted, so the larger bit pattern of the NaN turns into
  // smaller bytes than those of -inf.
  const Term neg_nan = Term::from_field_f64(Field(0), -nan);
  EXPECT_GT(value_of(pos_nan), value_of(Term::from_field_f64(Field(0), std::numeric_limits<double>::infinity())));
  EXPECT_LT(value_of(neg_nan), value_of(Term::from_field_f64(Field(0), -std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(*pos_nan.as_f64()));
  // The bits are compared because == would accept -0.0 for 0.0 and would reject a NaN that came
  // back correctly.
  for (double v : {0.0, -0.0, 1.5, -2.25, 1e308, nan}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(u64_to_f64(f64_to_u64(v))), std::bit_cast<std::uint64_t>(v));
  }
}

// One Term can be reused as a buffer. The set calls replace the value and keep the header, so 4
// takes the place of 3 under field 7, while clear_with_field_and_type writes a new header and
// drops the old value.
TEST(Term, HeaderIsKeptWhenValuesAreRewritten) {
  Term t = Term::with_capacity(8);
  EXPECT_EQ(bytes_of(t), (Bytes{0, 0, 0, 0, 0}));
  // Emptiness refers to the value: the five header bytes are already there.
  EXPECT_TRUE(t.is_empty());
  t.clear_with_field_and_type(Type::U64, Field(7));
  t.set_u64(3);
  EXPECT_EQ(*t.as_u64(), 3u);
  t.set_u64(4);
  EXPECT_EQ(t.field(), Field(7));
  EXPECT_EQ(*t.as_u64(), 4u);
  t.clear_with_field_and_type(Type::Str, Field(8));
  t.set_text("hello");
  t.truncate_value_bytes(2);
  EXPECT_EQ(*t.as_str(), "he");
  t.truncate_value_bytes(10);  // longer than the value: unchanged
  EXPECT_EQ(*t.as_str(), "he");
  EXPECT_EQ(t.as_u64(), std::nullopt);  // other type
  // The field number is compared before the value, so all terms of field 1 come before those of
  // field 2, even "b" before "a".
  EXPECT_LT(Term::from_field_text(Field(1), "b"), Term::from_field_text(Field(2), "a"));
  EXPECT_LT(Term::from_field_text(Field(1), "a"), Term::from_field_text(Field(1), "ab"));
}

// A value that does not decode leaves the last part blank instead of failing. The rows show this
// for a byte that is not UTF-8, a u64 of two bytes and a JSON term without a path end.
TEST(Term, DebugTexts) {
  struct Case {
    Term term;
    std::string expected;
  };
  Term json = Term::with_capacity(8);
  auto writer = JsonTermWriter::from_field_and_json_path(Field(4), "a.b", false, json);
  // Writes the end of the path and the inner type code, so the eight value bytes have to be
  // appended after this call.
  writer.close_path_and_set_type(Type::U64);
  std::uint8_t be[8] = {0, 0, 0, 0, 0, 0, 0, 7};
  json.append_bytes(be);
  // "ab" holds no zero byte, so the path never ends and no inner type can be found.
  Term json_no_end = Term::from_typed_bytes(Type::Json, Field(4), text_bytes("ab"));
  const std::vector<Case> cases = {
      {Term::from_field_text(Field(2), "hello"), "Term(field=2, type=Str, \"hello\")"},
      {Term::from_field_text(Field(2), "a\"b"), "Term(field=2, type=Str, \"a\\\"b\")"},
      {Term::from_typed_bytes(Type::Str, Field(2), Bytes{0xFF}), "Term(field=2, type=Str, )"},
      {Term::from_field_u64(Field(1), 5), "Term(field=1, type=U64, 5)"},
      {Term::from_field_i64(Field(1), -5), "Term(field=1, type=I64, -5)"},
      {Term::from_field_f64(Field(1), 1.5), "Term(field=1, type=F64, 1.5)"},
      {Term::from_field_f64(Field(1), -2.0), "Term(field=1, type=F64, -2.0)"},
      {Term::from_field_bool(Field(1), false), "Term(field=1, type=Bool, false)"},
      {Term::from_field_date(Field(1), DateTime::from_timestamp_nanos(kSec)),
       "Term(field=1, type=Date, 1970-01-01T00:00:01Z)"},
      {Term::from_typed_bytes(Type::U64, Field(1), Bytes{1, 2}), "Term(field=1, type=U64, )"},
      {Term::from_field_bytes(Field(0), Bytes{1, 20}), "Term(field=0, type=Bytes, [1, 20])"},
      {Term::from_typed_bytes(Type::Facet, Field(0), text_bytes(std::string("a\0b", 3))),
       "Term(field=0, type=Facet, Facet(/a/b))"},
      {Term::from_field_ip_addr(Field(0), Ipv6Addr{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "Term(field=0, type=IpAddr, 2001:db8::1)"},
      {json, "Term(field=4, type=Json, path=a.b, type=U64, 7)"},
      {json_no_end, "Term(field=4, type=Json, )"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.term.debug(), c.expected);
}

// A fresh term has type byte 0, which is no type code, so asking for its type before the header is
// set ends the program. Opening a JSON path likewise requires a term without a value; a used one
// has to be cleared first.
TEST(TermDeathTest, InvalidTypeCodeStopsTheProgram) {
  const Term t = Term::with_capacity(0);  // type byte 0
  EXPECT_DEATH((void)t.typ(), "The term has an invalid type code");
  Term with_value = Term::from_field_text(Field(0), "x");
  EXPECT_DEATH(JsonTermWriter::from_field_and_json_path(Field(0), "a", false, with_value),
               "assertion failed: self.is_empty\\(\\)");
}

// A backslash is dropped and the next character is taken literally, whatever it is; at the end of
// the path it just disappears. In the row with two backslashes the first one escapes the second,
// so the dot after them still splits. An empty path gives one empty segment, not an empty list.
TEST(JsonPath, SplitJsonPath) {
  struct Case {
    std::string path;
    std::vector<std::string> segments;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b", {"a", "b"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"a\\.b.c", {"a.b", "c"}},
      {"a\\", {"a"}},
      {"a\\\\.b", {"a\\", "b"}},
      {"a\\xb", {"axb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_json_path(c.path), c.segments) << c.path;
}

// Segments are joined by 01, then come 00, the inner type code and the value. expand_dots matters
// only for an escaped dot: a\.b becomes two segments with it and the single segment a.b without
// it. The literals are split after \x01 because a following b would be read as another hex digit.
TEST(JsonPath, TermPathsAndDotExpansion) {
  struct Case {
    std::string path;
    bool expand_dots;
    std::string expected_value;  // value bytes after setting the text "x"
  };
  const std::vector<Case> cases = {
      {"a.b", false, std::string("a\x01" "b\0sx", 6)},
      {"a.b", true, std::string("a\x01" "b\0sx", 6)},
      {"a\\.b", true, std::string("a\x01" "b\0sx", 6)},
      {"a\\.b", false, std::string("a.b\0sx", 6)},
      {"k", false, std::string("k\0sx", 4)},
  };
  for (const auto& c : cases) {
    Term term = Term::with_capacity(16);
    auto writer = JsonTermWriter::from_field_and_json_path(Field(9), c.path, c.expand_dots, term);
    writer.close_path_and_set_type(Type::Str);
    term.append_text("x");
    EXPECT_EQ(value_of(term), text_bytes(c.expected_value)) << c.path;
    EXPECT_EQ(term.field(), Field(9));
    EXPECT_EQ(term.typ(), Type::Json);
    // The header says Json, while this reads the type code behind the end of the path.
    EXPECT_EQ(term.json_value_type(), Type::Str);
  }
}

// Pushing a segment after the path was closed discards the end byte, the type code and the old
// value. Here 00, u and 12345678 vanish, and b is joined to a. One writer and its term can so
// serve many paths in turn.
TEST(JsonPath, WriterReopensAClosedPath) {
  Term term = Term::with_capacity(16);
  auto writer = JsonTermWriter::wrap(Field(1), false, term);
  writer.push_path_segment("a");
  writer.close_path_and_set_type(Type::U64);
  term.append_text("12345678");
  writer.push_path_segment("b");
  writer.close_path_and_set_type(Type::Str);
  term.append_text("v");
  EXPECT_EQ(value_of(term), text_bytes(std::string("a\x01" "b\0sv", 6)));
}

// The root name stays one segment, dot included, even when expansion is on; only the path after it
// is split.
TEST(JsonPath, BuildJsonPathNeverExpandsTheRoot) {
  EXPECT_EQ(build_json_path("root.x", "a.b", false), "root.x\x01" "a\x01" "b");
  EXPECT_EQ(build_json_path("root.x", "a\\.b", true), "root.x\x01" "a\x01" "b");
  EXPECT_EQ(build_json_path("root.x", "a\\.b", false), "root.x\x01" "a.b");
  JsonPathWriter w;
  w.push("a");
  w.push("b");
  // Removes the last segment together with its separator, so the next push continues from "a".
  w.pop();
  w.push("c");
  EXPECT_EQ(w.as_str(), "a\x01" "c");
}

// An inner type needs a Json header and a zero byte that ends the path. The code right after that
// zero is enough: the last term has no value bytes and still reports I64.
TEST(JsonPath, JsonValueType) {
  EXPECT_EQ(Term::from_field_text(Field(0), "a").json_value_type(), std::nullopt);
  EXPECT_EQ(Term::from_typed_bytes(Type::Json, Field(0), text_bytes("ab")).json_value_type(), std::nullopt);
  EXPECT_EQ(Term::from_typed_bytes(Type::Json, Field(0), text_bytes(std::string("a\0i", 3))).json_value_type(),
            Type::I64);
}

// Whole numbers go to the first type that holds them: I64, then U64 from 2^63 on, then F64 from
// 2^64 on. A float that is too large becomes infinity instead of failing. The whole phrase must
// match, so a leading blank or trailing words give no term, and "-0" is the integer 0, not a
// negative float zero.
TEST(JsonPath, TypingQueryPhrases) {
  struct Case {
    std::string phrase;
    std::optional<Type> type;
    std::uint64_t encoded = 0;  // the 8 value bytes after the type code
  };
  // 03:04:05.9 at offset +01:00 is 02:04:05 in UTC once the fraction is cut.
  const std::int64_t date = 1704161045;  // 2024-01-02T02:04:05Z
  const std::vector<Case> cases = {
      {"-0", Type::I64, i64_to_u64(0)},
      {"+7", Type::I64, i64_to_u64(7)},
      {"-9223372036854775808", Type::I64, i64_to_u64(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Type::U64, 9223372036854775808ull},
      {"18446744073709551615", Type::U64, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", Type::F64, f64_to_u64(18446744073709551616.0)},
      {"1e3", Type::F64, f64_to_u64(1000.0)},
      {"-1.5", Type::F64, f64_to_u64(-1.5)},
      {".5", Type::F64, f64_to_u64(0.5)},
      {"inf", Type::F64, f64_to_u64(std::numeric_limits<double>::infinity())},
      {"1e400", Type::F64, f64_to_u64(std::numeric_limits<double>::infinity())},
      {"true", Type::Bool, 1},
      {"false", Type::Bool, 0},
      {"2024-01-02T03:04:05.9+01:00", Type::Date, i64_to_u64(date * kSec)},
      // Out of the nanosecond range: no date, then not a number either.
      {"2300-01-01T00:00:00Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"True", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1e", std::nullopt},
      {" 1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"12 apples", std::nullopt},
  };
  for (const auto& c : cases) {
    Term term = Term::with_capacity(16);
    auto writer = JsonTermWriter::from_field_and_json_path(Field(0), "k", false, term);
    const auto result = convert_to_fast_value_and_get_term(writer, c.phrase);
    ASSERT_EQ(result.has_value(), c.type.has_value()) << c.phrase;
    // Phrases without a type have no bytes to check, so the default 0 in encoded is never compared
    // for them.
    if (!result) continue;
    EXPECT_EQ(result->json_value_type(), c.type) << c.phrase;
    const auto v = result->value_bytes();
    ASSERT_EQ(v.size(), 2u + 1u + 8u) << c.phrase;  // "k", 0x00, code, 8 bytes
    EXPECT_EQ(load_u64_be(v.data() + 3), c.encoded) << c.phrase;
  }
}

// Each token gives a complete term with the same path, paired with its position in the text. The
// analyzer lowercases, so "World" is stored as "world". The results are separate terms: the first
// still holds "hello" after the later tokens have gone through the same writer.
TEST(JsonPath, StringTermsPerToken) {
  auto analyzer = sorbix::tokenizer::TokenizerManager::make_default().get("default");
  Term term = Term::with_capacity(16);
  auto writer = JsonTermWriter::from_field_and_json_path(Field(3), "title", false, term);
  const auto terms = set_string_and_get_terms(writer, "Hello big World", *analyzer);
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0].first, 0u);
  EXPECT_EQ(terms[2].first, 2u);
  EXPECT_EQ(value_of(terms[0].second), text_bytes(std::string("title\0shello", 12)));
  EXPECT_EQ(value_of(terms[2].second), text_bytes(std::string("title\0sworld", 12)));
}

}  // namespace
