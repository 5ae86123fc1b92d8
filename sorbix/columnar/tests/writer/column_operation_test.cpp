/*
 * Checks the byte log that column writers append to, and then the writers themselves. The first
 * half encodes single operations (start of a row, or a value) and feeds concatenated bytes back
 * through ColumnOperationReader, including damaged logs that must end the process. The second half
 * records rows into ColumnWriter, NumericalColumnWriter and DictionaryBuilder and checks what they
 * derive: cardinality, numerical type, term ids and the replayed operations. The writers take
 * their MemoryArena on each recording call, so a test keeps one arena alive for as long as its
 * writer is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "sorbix/columnar/writer/column_operation.h"
#include "sorbix/columnar/writer/column_writers.h"

namespace sorbix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Only the first len bytes belong to the encoding, so the comparison must stop there.
Bytes bytes_of(const EncodedOperation& op) { return Bytes(op.bytes, op.bytes + op.len); }

// The first byte holds the payload length in its low bits, with 0x40 added for a value. Payloads
// are little-endian with high zero bytes dropped: row 300 is 0x012C, giving 02 2C 01, and row 0
// has no payload at all. Numerical values put a type code first (0 for I64, 1 for U64, 2 for F64),
// so I64(0) still needs one byte. I64(-1) is stored as 1 after its code, which keeps small
// negative numbers short.
TEST(ColumnOperationTest, ByteExamples) {
  struct Case {
    const char* name;
    EncodedOperation op;
    Bytes expected;
  };
  // 0x50 is 0x40 for a value plus a length of 16.
  Bytes ip = {0x50};
  Ipv6Addr addr{};
  // Sixteen different non-zero bytes, so a swapped or dropped byte would show up in the
  // comparison.
  for (std::size_t i = 0; i < 16; ++i) {
    addr[i] = static_cast<std::uint8_t>(i + 1);
    ip.push_back(static_cast<std::uint8_t>(i + 1));
  }
  const Case cases[] = {
      {"NewDoc(0)", encode_new_doc(0), {0x00}},
      {"NewDoc(300)", encode_new_doc(300), {0x02, 0x2C, 0x01}},
      {"NewDoc(u32 max)", encode_new_doc(0xFFFFFFFFu), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"I64(-1)", encode_value(NumericalValue::i64(-1)), {0x42, 0x00, 0x01}},
      {"I64(0)", encode_value(NumericalValue::i64(0)), {0x41, 0x00}},
      {"U64(0)", encode_value(NumericalValue::u64(0)), {0x41, 0x01}},
      {"F64(1.0)", encode_value(NumericalValue::f64(1.0)), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"true", encode_value(true), {0x41, 0x01}},
      {"false", encode_value(false), {0x41, 0x00}},
      {"term 0", encode_value(std::uint32_t{0}), {0x40}},
      {"term 256", encode_value(std::uint32_t{256}), {0x42, 0x00, 0x01}},
      {"ip", encode_value(addr), ip},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_of(c.op), c.expected) << c.name;
}

// V must match the type the log was written with, because the value bytes are interpreted
// according to it. The loop ends when next returns false at the end of the log; a malformed
// operation stops the process instead.
template <class V>
std::vector<ColumnOperation<V>> decode_all(const Bytes& bytes) {
  std::vector<ColumnOperation<V>> out;
  ColumnOperationReader<V> reader(bytes);
  ColumnOperation<V> op;
  while (reader.next(op)) out.push_back(op);
  return out;
}

TEST(ColumnOperationTest, NumericalRoundTrip) {
  // The fixed seed makes each run produce the same operations, so a failing index can be
  // reproduced.
  std::mt19937_64 rng(7);
  std::vector<ColumnOperation<NumericalValue>> ops;
  // Extremes and special floats that random draws would hardly reach. The NaN entry can only pass
  // if NumericalValue equality accepts two NaNs, which plain double comparison does not.
  const NumericalValue fixed[] = {
      NumericalValue::i64(INT64_MIN), NumericalValue::i64(INT64_MAX), NumericalValue::i64(-1),
      NumericalValue::u64(UINT64_MAX), NumericalValue::u64(0),       NumericalValue::f64(-0.0),
      NumericalValue::f64(NAN),        NumericalValue::f64(1e300)};
  for (const NumericalValue& v : fixed) ops.push_back(ColumnOperation<NumericalValue>::of_value(v));
  for (int i = 0; i < 2000; ++i) {
    // Shifting by 0 to 63 bits spreads the magnitudes, so short and long payloads both occur;
    // unshifted 64-bit draws would nearly all need the full width.
    const std::uint64_t r = rng() >> (rng() % 64);
    switch (rng() % 4) {
      case 0: ops.push_back(ColumnOperation<NumericalValue>::new_doc(static_cast<RowId>(r))); break;
      case 1: ops.push_back(ColumnOperation<NumericalValue>::of_value(NumericalValue::i64(static_cast<std::int64_t>(r) * ((rng() & 1) ? -1 : 1)))); break;
      case 2: ops.push_back(ColumnOperation<NumericalValue>::of_value(NumericalValue::u64(r))); break;
      default: ops.push_back(ColumnOperation<NumericalValue>::of_value(NumericalValue::f64(static_cast<double>(r) / 3))); break;
    }
  }
  // All operations go into one buffer with no separators. The reader finds each boundary from the
  // length in the first byte, so one wrong length would also spoil the operations after it.
  Bytes bytes;
  for (const auto& op : ops) {
    const EncodedOperation enc = encode_operation(op);
    ASSERT_LE(enc.len, kMaxOperationLen);
    bytes.insert(bytes.end(), enc.bytes, enc.bytes + enc.len);
  }
  const auto back = decode_all<NumericalValue>(bytes);
  // Must be an ASSERT: the loop below indexes back with positions taken from ops.
  ASSERT_EQ(back.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(back[i].kind, ops[i].kind) << i;
    // Only the field that belongs to the kind is compared: row for a new document, value
    // otherwise.
    if (ops[i].is_new_doc()) {
      EXPECT_EQ(back[i].row, ops[i].row) << i;
    } else {
      EXPECT_EQ(back[i].value, ops[i].value) << i;
    }
  }
}

// EXPECT_DEATH runs the statement in a child process and matches the text against its standard
// error, where panic writes its message.
TEST(ColumnOperationDeathTest, MalformedLog) {
  const Bytes high_bit = {0x80};
  EXPECT_DEATH(decode_all<bool>(high_bit), "Invalid op metadata byte");
  // Announces three payload bytes, but only one follows.
  const Bytes short_payload = {0x03, 0x01};
  EXPECT_DEATH(decode_all<bool>(short_payload), "payload longer");
  // The five announced bytes are all present; the row is refused because it is wider than four
  // bytes.
  const Bytes long_row = {0x05, 1, 2, 3, 4, 5};
  EXPECT_DEATH(decode_all<bool>(long_row), "NewDoc row over 4 bytes");
  // A well-formed one-byte value whose type code, 3, is past the last known code, 2.
  const Bytes bad_type = {0x41, 0x03};
  EXPECT_DEATH(decode_all<NumericalValue>(bad_type), "numerical type code above 2");
  // Addresses are not shortened the way integers are, so a two-byte payload is an error and is not
  // padded with zeros.
  const Bytes short_ip = {0x42, 1, 2};
  EXPECT_DEATH(decode_all<Ipv6Addr>(short_ip), "IP address value under 16 bytes");
}

// ---- column writers ----

struct Recorded {
  RowId row;
  // How many times the row is recorded; more than one makes the column multivalued.
  int values;
};

// The writer sees only rows that have values. Empty rows at the end become known through num_rows,
// which is why cardinality is asked for last.
Cardinality cardinality_of(std::initializer_list<Recorded> rows, RowId num_rows) {
  MemoryArena arena;
  ColumnWriter w;
  for (const Recorded& r : rows) {
    for (int i = 0; i < r.values; ++i) w.record(r.row, true, arena);
  }
  return w.get_cardinality(num_rows);
}

TEST(ColumnWriterTest, CardinalityInference) {
  EXPECT_EQ(cardinality_of({{0, 1}, {1, 1}, {2, 1}}, 3), Cardinality::Full);
  // Row 1 is skipped, and a gap in the middle is enough for Optional.
  EXPECT_EQ(cardinality_of({{0, 1}, {2, 1}}, 3), Cardinality::Optional);
  EXPECT_EQ(cardinality_of({{0, 2}}, 1), Cardinality::Multivalued);
  // The gap comes before the first value: rows 0 to 4 are empty.
  EXPECT_EQ(cardinality_of({{5, 1}}, 6), Cardinality::Optional);
  // Ten consecutive rows have one value each, and only the total of 12 reveals that rows 10 and 11
  // are empty.
  EXPECT_EQ(cardinality_of({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}, 12),
            Cardinality::Optional);
  EXPECT_EQ(cardinality_of({}, 3), Cardinality::Optional);
  // With no rows at all, none lacks a value, so the column counts as Full.
  EXPECT_EQ(cardinality_of({}, 0), Cardinality::Full);
  // Multivalued stays Multivalued with trailing empty rows.
  EXPECT_EQ(cardinality_of({{0, 2}}, 5), Cardinality::Multivalued);
}

// Counterpart of the ten-of-twelve case above: here the last recorded row is num_rows - 1, so
// nothing is missing.
TEST(ColumnWriterTest, FullRowsToTwelve) {
  MemoryArena arena;
  ColumnWriter w;
  for (RowId r = 0; r < 12; ++r) w.record(r, NumericalValue::u64(r), arena);
  EXPECT_EQ(w.get_cardinality(12), Cardinality::Full);
}

// Gives each value its own row and returns the type the writer settles on. An unforced writer must
// accept any mix, hence the EXPECT_TRUE on each record.
NumericalType inferred(std::initializer_list<NumericalValue> values) {
  MemoryArena arena;
  NumericalColumnWriter w;
  RowId row = 0;
  for (const NumericalValue& v : values) EXPECT_TRUE(w.record(row++, v, arena));
  return w.compatible_numerical_types.to_numerical_type();
}

TEST(NumericalColumnWriterTest, TypeInference) {
  EXPECT_EQ(inferred({}), NumericalType::I64);
  // The boundary lies one below the I64 maximum: 2^63 - 1 already selects U64, while 2^63 - 2
  // still fits I64.
  EXPECT_EQ(inferred({NumericalValue::u64(9223372036854775807ULL)}), NumericalType::U64);
  EXPECT_EQ(inferred({NumericalValue::u64(9223372036854775806ULL)}), NumericalType::I64);
  EXPECT_EQ(inferred({NumericalValue::i64(-1)}), NumericalType::I64);
  // -1 rules out U64 and 2^63 rules out I64, which leaves F64.
  EXPECT_EQ(inferred({NumericalValue::i64(-1), NumericalValue::u64(1ULL << 63)}), NumericalType::F64);
  EXPECT_EQ(inferred({NumericalValue::u64(1), NumericalValue::f64(2.0), NumericalValue::i64(3)}), NumericalType::F64);
}

TEST(NumericalColumnWriterTest, ForcedTypeRefusesOthers) {
  MemoryArena arena;
  NumericalColumnWriter w;
  w.compatible_numerical_types = AllowedNumericalTypes::forced(NumericalType::U64);
  EXPECT_TRUE(w.record(0, NumericalValue::u64(3), arena));
  // Taken after the accepted value, so any byte written by the refused call would change it.
  const std::size_t len = w.column.values.len();
  EXPECT_FALSE(w.record(1, NumericalValue::i64(-5), arena));
  EXPECT_EQ(w.column.values.len(), len);  // nothing recorded
  // The refused value was for row 1. Had the row been started before the type check, last_row
  // would be 1 and the log longer.
  EXPECT_EQ(w.column.last_row, 0u);
  EXPECT_EQ(w.compatible_numerical_types.to_numerical_type(), NumericalType::U64);
}

TEST(DictionaryBuilderTest, IdsInOrderOfFirstAppearance) {
  MemoryArena arena;
  DictionaryBuilder d;
  auto id = [&](std::string_view s) {
    return d.get_or_allocate_id({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, arena);
  };
  EXPECT_EQ(id("zebra"), 0u);
  EXPECT_EQ(id("apple"), 1u);
  EXPECT_EQ(id("zebra"), 0u);
  EXPECT_EQ(id("mango"), 2u);
  // The empty string is a term like any other and gets its own id.
  EXPECT_EQ(id(""), 3u);
  EXPECT_EQ(d.num_terms(), 4u);
}

TEST(DictionaryBuilderTest, LongTermsKeyedOnAllTheirBytes) {
  MemoryArena arena;
  DictionaryBuilder d;
  // All three terms share their first 65,535 bytes, so a key cut at that length would give them a
  // single id.
  Bytes a(70'000, 'x');
  Bytes b = a;
  b.back() = 'y';  // agrees with a on far more than 65,535 bytes
  Bytes exact(65'535, 'x');
  EXPECT_EQ(d.get_or_allocate_id(a, arena), 0u);
  EXPECT_EQ(d.get_or_allocate_id(b, arena), 1u);
  EXPECT_EQ(d.get_or_allocate_id(exact, arena), 2u);
  EXPECT_EQ(d.get_or_allocate_id(a, arena), 0u);
  EXPECT_EQ(d.get_or_allocate_id(b, arena), 1u);
  std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>> terms;
  d.terms(arena, terms);
  ASSERT_EQ(terms.size(), 3u);
  // Ids, not positions, pick the expected bytes, so the test does not depend on the order in which
  // terms are returned.
  for (const auto& [term, tid] : terms) {
    const Bytes& expected = tid == 0 ? a : (tid == 1 ? b : exact);
    EXPECT_EQ(Bytes(term.begin(), term.end()), expected) << tid;
  }
}

TEST(ColumnWriterTest, OperationIteratorWithRowMapping) {
  MemoryArena arena;
  ColumnWriter w;
  w.record(0, std::uint32_t{'a'}, arena);
  w.record(1, std::uint32_t{'b'}, arena);
  w.record(1, std::uint32_t{'c'}, arena);
  w.record(2, std::uint32_t{'d'}, arena);
  using Op = ColumnOperation<std::uint32_t>;
  std::vector<std::uint8_t> buffer;
  // Both reads pass the same buffer, so the second must not be affected by what the first left in
  // it.
  auto read = [&](std::optional<std::span<const RowId>> mapping) {
    std::vector<Op> ops;
    auto it = w.operation_iterator<std::uint32_t>(arena, mapping, buffer);
    Op op;
    while (it.next(op)) ops.push_back(op);
    return ops;
  };
  EXPECT_EQ(read(std::nullopt), (std::vector<Op>{Op::new_doc(0), Op::of_value('a'), Op::new_doc(1), Op::of_value('b'),
                                                 Op::of_value('c'), Op::new_doc(2), Op::of_value('d')}));
  // Rows 0 and 2 trade places. Row numbers still come out ascending, and the two values of row 1
  // keep their recording order, b before c.
  const std::vector<RowId> reverse = {2, 1, 0};
  EXPECT_EQ(read(std::span<const RowId>(reverse)),
            (std::vector<Op>{Op::new_doc(0), Op::of_value('d'), Op::new_doc(1), Op::of_value('b'), Op::of_value('c'),
                             Op::new_doc(2), Op::of_value('a')}));
}

}  // namespace
}  // namespace sorbix::columnar
