/*
 * Checks that what is recorded in a ColumnarWriter comes back unchanged through ColumnarReader. A
 * random model of columns is written to bytes, reopened and compared row by row, both through the
 * typed column and through its u64 view. The same model also serves to compare row remapping with
 * recording in the new order, and as the intact file that is then cut and bit-flipped.
 * Hand-written columns cover what random data would rarely hit: ordinal order, type inference,
 * coercion, value range queries and very long terms. The random generators have fixed seeds, so a
 * failing run can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/columnar/reader/dynamic_column.h"
#include "sorbix/columnar/writer/columnar_writer.h"

namespace sorbix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One recorded value of the model.
using ModelValue = std::variant<std::int64_t, std::uint64_t, double, bool, DateTime, Ipv6Addr, std::string>;

// A row without values has no entry in `rows`, so rows.size() is the number of rows that hold
// something. `cardinality` is the one the reader should report, not the one the generator aimed
// at.
struct ModelColumn {
  std::string name;
  ColumnType type;
  Cardinality cardinality;
  std::map<RowId, std::vector<ModelValue>> rows;
};

// The value's variant alternative must match what `record` and the expect helpers take out for the
// same type; Bytes and Str both use std::string.
ModelValue random_value(ColumnType type, std::mt19937_64& rng) {
  switch (type) {
    // The random shift spreads the magnitudes from full 64-bit values down to 0 or -1; as the
    // shift is on a signed value, the sign stays.
    case ColumnType::I64: return static_cast<std::int64_t>(rng()) >> (rng() % 64);
    case ColumnType::U64: return rng() >> (rng() % 64);
    // The integer is below 2^52, so the result is a multiple of 1/1024 between -1e12 and about
    // 3.4e12, with negative values and fractions among them.
    case ColumnType::F64: return static_cast<double>(static_cast<std::int64_t>(rng() >> 12)) / 1024.0 - 1e12;
    case ColumnType::Bool: return (rng() & 1) == 1;
    case ColumnType::DateTime: return DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng()) >> 8);
    case ColumnType::IpAddr: {
      Ipv6Addr a{};
      // Few distinct addresses, as real columns hold.
      a[15] = static_cast<std::uint8_t>(rng() % 7);
      a[3] = static_cast<std::uint8_t>(rng() % 3);
      return a;
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      std::string s;
      // Lengths 0 to 5 over four letters make empty and repeated terms common, so the dictionary
      // has to map many rows to one ordinal.
      const std::size_t len = rng() % 6;
      for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 4));
      return s;
    }
  }
  return std::int64_t{0};
}

// Picks the writer call by the column's type, not by the value: std::get throws if the value holds
// another alternative.
Status record(ColumnarWriter& w, RowId row, const ModelColumn& c, const ModelValue& v) {
  const ColumnName name = as_column_name(c.name);
  switch (c.type) {
    case ColumnType::I64: return w.record_numerical(row, name, NumericalValue::i64(std::get<std::int64_t>(v)));
    case ColumnType::U64: return w.record_numerical(row, name, NumericalValue::u64(std::get<std::uint64_t>(v)));
    case ColumnType::F64: return w.record_numerical(row, name, NumericalValue::f64(std::get<double>(v)));
    case ColumnType::Bool: return w.record_bool(row, name, std::get<bool>(v));
    case ColumnType::DateTime: return w.record_datetime(row, name, std::get<DateTime>(v).into_timestamp_nanos());
    case ColumnType::IpAddr: return w.record_ip_addr(row, name, std::get<Ipv6Addr>(v));
    // Here as_column_name wraps the value, not a name: it turns the string into the byte view that
    // record_bytes takes.
    case ColumnType::Bytes: return w.record_bytes(row, name, as_column_name(std::get<std::string>(v)));
    case ColumnType::Str: return w.record_str(row, name, std::get<std::string>(v));
  }
  return {};
}

constexpr ColumnType kAllTypes[] = {ColumnType::I64,  ColumnType::U64,  ColumnType::F64,    ColumnType::Bytes,
                                    ColumnType::Str,  ColumnType::Bool, ColumnType::IpAddr, ColumnType::DateTime};

// Columns of every type and cardinality over num_rows rows. I64 columns get
// a negative value so the inference keeps them I64 and U64 columns one of
// 2^63 or more so it keeps them U64.
std::vector<ModelColumn> random_model(RowId num_rows, std::mt19937_64& rng) {
  std::vector<ModelColumn> columns;
  for (ColumnType type : kAllTypes) {
    for (Cardinality card : {Cardinality::Full, Cardinality::Optional, Cardinality::Multivalued}) {
      // The name states the intended cardinality and keeps the 24 columns apart. The field may be
      // corrected below: with a single row, an "optional" column that got its value is Full.
      ModelColumn c{std::string(column_type_name(type)) + "_" + std::string(cardinality_name(card)), type, card, {}};
      for (RowId row = 0; row < num_rows; ++row) {
        std::size_t n = 1;
        // About one row in three stays empty; the multivalued case below draws 0 to 3 values. A
        // draw of 0 never touches c.rows, so no empty entry appears.
        if (card == Cardinality::Optional) n = rng() % 3 == 0 ? 0 : 1;
        if (card == Cardinality::Multivalued) n = rng() % 4;
        for (std::size_t i = 0; i < n; ++i) c.rows[row].push_back(random_value(type, rng));
      }
      if (card == Cardinality::Multivalued && num_rows > 0) {
        // Also creates row 0 if it drew no values. Both copies are equal, so a repeated value
        // within one row must survive the round trip.
        c.rows[0].assign(2, random_value(type, rng));  // surely multivalued
      }
      // 2^63 is the smallest value that does not fit an i64; with smaller ones only, the column
      // would come back as I64. This has to follow the assign above, which would otherwise
      // overwrite it in row 0.
      if (!c.rows.empty() && type == ColumnType::U64) c.rows.begin()->second[0] = std::uint64_t{1} << 63;
      // The cardinality the rows give (an Optional column whose rows all got
      // a value is Full).
      std::size_t most = 0;
      for (const auto& [row, values] : c.rows) most = std::max(most, values.size());
      // Comparing the number of entries with num_rows is enough for Full, because empty rows have
      // no entry and no row holds more than one value here.
      c.cardinality = most > 1 ? Cardinality::Multivalued
                               : (c.rows.size() == num_rows ? Cardinality::Full : Cardinality::Optional);
      columns.push_back(std::move(c));
    }
  }
  return columns;
}

// Records the model row by row and serializes it. `row_order` names the model row to record at
// each position, while `old_to_new` leaves the recording alone and is applied by the writer when
// it serializes.
Bytes write_model(const std::vector<ModelColumn>& columns, RowId num_rows,
                  std::optional<std::span<const RowId>> old_to_new = std::nullopt,
                  std::span<const RowId> row_order = {}) {
  ColumnarWriter w;
  std::vector<RowId> order(num_rows);
  std::iota(order.begin(), order.end(), 0);
  // A given order needs num_rows entries, since order[written] is not range checked; an empty one
  // means the model's own order.
  if (!row_order.empty()) order.assign(row_order.begin(), row_order.end());
  for (RowId written = 0; written < num_rows; ++written) {
    const RowId row = order[written];
    for (const ModelColumn& c : columns) {
      const auto it = c.rows.find(row);
      if (it == c.rows.end()) continue;
      // The value is recorded under its new position, `written`, so the writer sees ascending rows
      // whatever the order of the model rows.
      for (const ModelValue& v : it->second) EXPECT_TRUE(record(w, written, c, v));
    }
  }
  io::VecWriter out;
  EXPECT_TRUE(w.serialize(num_rows, old_to_new, out));
  return out.take();
}

// The range holds positions in the column's flat value list, end excluded, so an empty row gives
// start == end. A failed ASSERT leaves only this helper; the caller goes on with the next column.
template <class T>
void expect_rows(const Column<T>& column, const ModelColumn& model, RowId num_rows) {
  for (RowId row = 0; row < num_rows; ++row) {
    std::vector<T> got;
    const ValueRowRange range = column.value_row_range(row);
    for (std::uint32_t v = range.start; v < range.end; ++v) got.push_back(column.values->get_val(v));
    const auto it = model.rows.find(row);
    const std::size_t n = it == model.rows.end() ? 0 : it->second.size();
    ASSERT_EQ(got.size(), n) << model.name << " row " << row;
    for (std::size_t i = 0; i < n; ++i) {
      if constexpr (std::is_same_v<T, double>) {
        // Comparing bits is stricter than ==, which would take -0.0 for 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(std::get<double>(it->second[i])));
      } else {
        EXPECT_EQ(got[i], std::get<T>(it->second[i])) << model.name << " row " << row;
      }
    }
  }
}

// Rows store ordinals, not text, so every ordinal is turned back into its term first. The terms
// are compared as a sequence: the order within a row and repeats must be kept.
void expect_terms(const TermColumn& column, const ModelColumn& model, RowId num_rows) {
  std::vector<std::uint8_t> term;
  for (RowId row = 0; row < num_rows; ++row) {
    std::vector<std::uint64_t> ords;
    column.term_ords.values_for_row(row, ords);
    const auto it = model.rows.find(row);
    std::vector<std::string> expected;
    if (it != model.rows.end()) {
      for (const ModelValue& v : it->second) expected.push_back(std::get<std::string>(v));
    }
    std::vector<std::string> got;
    for (std::uint64_t ord : ords) {
      // The star unwraps the result of the lookup; the bool inside tells whether the ordinal
      // exists in the dictionary.
      ASSERT_TRUE(*column.dictionary.ord_to_term(ord, term));
      got.emplace_back(term.begin(), term.end());
    }
    ASSERT_EQ(got, expected) << model.name << " row " << row;
  }
}

void compare_with_model(const Bytes& file, const std::vector<ModelColumn>& model, RowId num_rows) {
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(file));
  ASSERT_TRUE(reader) << reader.error().debug();
  EXPECT_EQ(reader->num_rows(), num_rows);
  // Only columns that received a value exist.
  std::size_t recorded = 0;
  for (const ModelColumn& c : model) recorded += c.rows.empty() ? 0 : 1;
  EXPECT_EQ(reader->num_columns(), recorded);
  for (const ModelColumn& c : model) {
    if (c.rows.empty()) continue;
    auto handles = reader->read_columns(c.name);
    ASSERT_TRUE(handles);
    // Model names are unique, so a second handle would mean that the values of one column were
    // split over two types.
    ASSERT_EQ(handles->size(), 1u) << c.name;
    EXPECT_EQ((*handles)[0].column_type(), c.type) << c.name;
    auto dynamic = (*handles)[0].open_column();
    ASSERT_TRUE(dynamic) << c.name << ": " << dynamic.error().debug();
    EXPECT_EQ(dynamic->column_type(), c.type);
    // One generic lambda serves all column types. Text and byte columns keep cardinality and rows
    // in term_ords, the others in the column itself, hence the two branches.
    std::visit(
        [&](const auto& column) {
          using C = std::decay_t<decltype(column)>;
          if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
            EXPECT_EQ(column.term_ords.cardinality(), c.cardinality) << c.name;
            expect_terms(column, c, num_rows);
          } else {
            if (num_rows > 0) {
              EXPECT_EQ(column.cardinality(), c.cardinality) << c.name;
            }
            expect_rows(column, c, num_rows);
          }
        },
        dynamic->variant());
    // The u64 view holds as many values per row.
    auto u64 = (*handles)[0].open();
    ASSERT_TRUE(u64) << c.name;
    for (RowId row = 0; row < num_rows; ++row) {
      const auto it = c.rows.find(row);
      EXPECT_EQ(u64->value_row_range(row).size(), it == c.rows.end() ? 0u : it->second.size());
    }
  }
}

TEST(ColumnarRoundTripTest, RandomDocumentsEveryTypeAndCardinality) {
  std::mt19937_64 rng(11);
  // With 0 rows no column receives a value, so only the row and column counts are checked.
  for (RowId num_rows : {0u, 1u, 7u, 300u}) {
    const auto model = random_model(num_rows, rng);
    const Bytes file = write_model(model, num_rows);
    compare_with_model(file, model, num_rows);
  }
}

TEST(ColumnarRoundTripTest, RowMappingEqualsWritingInTheNewOrder) {
  std::mt19937_64 rng(12);
  for (RowId num_rows : {1u, 5u, 200u}) {
    const auto model = random_model(num_rows, rng);
    std::vector<RowId> new_to_old(num_rows);
    std::iota(new_to_old.begin(), new_to_old.end(), 0);
    std::shuffle(new_to_old.begin(), new_to_old.end(), rng);
    std::vector<RowId> old_to_new(num_rows);
    // Inverts the permutation: new_to_old {2, 0, 1} gives old_to_new[2] = 0, [0] = 1 and [1] = 2,
    // that is {1, 2, 0}.
    for (RowId n = 0; n < num_rows; ++n) old_to_new[new_to_old[n]] = n;
    // Recorded in the old order, written through the mapping ...
    const Bytes mapped = write_model(model, num_rows, std::span<const RowId>(old_to_new));
    // ... equals recording the rows in the new order.
    const Bytes reordered = write_model(model, num_rows, std::nullopt, new_to_old);
    // Equal bytes say more than equal values: dictionaries, indexes and codec choices must not
    // depend on the order in which rows were recorded.
    EXPECT_EQ(mapped, reordered) << num_rows;
  }
}

TEST(ColumnarRoundTripTest, ByteExamples) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_str(0, as_column_name("s"), "b"));
  ASSERT_TRUE(w.record_str(1, as_column_name("s"), "a"));
  ASSERT_TRUE(w.record_str(2, as_column_name("s"), "b"));
  // The flag asks for sorted ordinals within a row. "sorted" and "unsorted" get the same two
  // terms, "c" then "a", and read back as {0, 1} and {1, 0}.
  ASSERT_TRUE(w.record_column_type(as_column_name("sorted"), ColumnType::Str, true));
  ASSERT_TRUE(w.record_str(0, as_column_name("sorted"), "c"));
  ASSERT_TRUE(w.record_str(0, as_column_name("sorted"), "a"));
  ASSERT_TRUE(w.record_str(0, as_column_name("unsorted"), "c"));
  ASSERT_TRUE(w.record_str(0, as_column_name("unsorted"), "a"));
  ASSERT_TRUE(w.record_bool(0, as_column_name("opt"), true));
  ASSERT_TRUE(w.record_bool(2, as_column_name("opt"), false));
  // Recorded as u64, yet the column opens as I64 below, because 1, 2 and 3 fit that type.
  ASSERT_TRUE(w.record_numerical(1, as_column_name("multi"), NumericalValue::u64(1)));
  ASSERT_TRUE(w.record_numerical(1, as_column_name("multi"), NumericalValue::u64(2)));
  ASSERT_TRUE(w.record_numerical(3, as_column_name("multi"), NumericalValue::u64(3)));
  ASSERT_TRUE(w.record_column_type(as_column_name("f"), ColumnType::F64, false));
  ASSERT_TRUE(w.record_numerical(0, as_column_name("free"), NumericalValue::i64(3)));
  // One f64 makes the whole column F64, so the i64 3 recorded before it reads back as 3.0.
  ASSERT_TRUE(w.record_numerical(1, as_column_name("free"), NumericalValue::f64(0.5)));
  // Declaring a type is enough for a column to exist: "never" and "f" get no value and still open.
  ASSERT_TRUE(w.record_column_type(as_column_name("never"), ColumnType::U64, false));
  io::VecWriter out;
  ASSERT_TRUE(w.serialize(4, std::nullopt, out));
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(out.take()));
  ASSERT_TRUE(reader);

  // EXPECT is used because the ASSERT macros of gtest return without a value, which a lambda
  // returning a column cannot do.
  auto open = [&](std::string_view name) {
    auto handles = reader->read_columns(name);
    EXPECT_TRUE(handles && handles->size() == 1) << name;
    auto c = handles->at(0).open_column();
    EXPECT_TRUE(c) << name;
    return std::move(*c);
  };
  auto ords = [&](const TermColumn& c, RowId row) {
    std::vector<std::uint64_t> found;
    c.term_ords.values_for_row(row, found);
    return found;
  };
  const DynamicColumn s = open("s");
  EXPECT_EQ(s.as_str()->dictionary.num_terms(), 2u);
  // Ordinals follow the sorted terms, not the order of arrival: "a" is 0 and "b" is 1, although
  // "b" came first.
  EXPECT_EQ(ords(*s.as_str(), 0), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ords(*s.as_str(), 1), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(ords(*s.as_str(), 2), (std::vector<std::uint64_t>{1}));
  // as_str() points into the temporary column, which lives to the end of this statement; a pointer
  // kept longer would dangle.
  EXPECT_EQ(ords(*open("sorted").as_str(), 0), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(ords(*open("unsorted").as_str(), 0), (std::vector<std::uint64_t>{1, 0}));
  const DynamicColumn opt = open("opt");
  EXPECT_EQ(opt.as<bool>()->cardinality(), Cardinality::Optional);
  EXPECT_TRUE(opt.as<bool>()->index.has_value(0));
  EXPECT_FALSE(opt.as<bool>()->index.has_value(1));
  EXPECT_TRUE(opt.as<bool>()->index.has_value(2));
  const DynamicColumn multi = open("multi");
  const MultivaluedIndex* mi = multi.as<std::int64_t>()->index.as_multivalued();
  ASSERT_NE(mi, nullptr);
  std::vector<std::uint32_t> starts;
  // Four rows need five starts, as the values of row r are [start(r), start(r + 1)). Row 1 has [0,
  // 2), row 3 has [2, 3), and rows 0 and 2 are empty.
  for (RowId r = 0; r <= 4; ++r) starts.push_back(mi->start(r));
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 0, 2, 2, 3}));
  const DynamicColumn free = open("free");
  ASSERT_NE(free.as<double>(), nullptr);
  EXPECT_EQ(free.as<double>()->first(0), 3.0);
  const DynamicColumn never = open("never");
  // Without any value no row is filled, so the column is Optional with an empty value list, not
  // Full.
  EXPECT_EQ(never.as<std::uint64_t>()->cardinality(), Cardinality::Optional);
  EXPECT_EQ(never.as<std::uint64_t>()->values->num_vals(), 0u);
  EXPECT_TRUE(open("f").as<double>());
}

TEST(ColumnarRoundTripTest, DamagedFilesAreErrors) {
  std::mt19937_64 rng(13);
  const auto model = random_model(20, rng);
  const Bytes good = write_model(model, 20);
  // Opens what opens and reads its rows. Whatever the bytes, a column that
  // opens hands out value rows inside its values (a reader would read past
  // them otherwise). Returns the first row that does not, empty when none;
  // `opened` tells whether any column opened at all.
  auto open_everything = [](const Bytes& bytes, bool& opened) -> std::string {
    opened = false;
    auto reader = ColumnarReader::open(OwnedBytes::from_vec(bytes));
    if (!reader) return {};
    auto columns = reader->list_columns();
    if (!columns) return {};
    for (const NamedColumnHandle& c : *columns) {
      (void)c.handle.open_column();
      auto u64 = c.handle.open();
      if (!u64) continue;
      opened = true;
      // A damaged file can claim a huge number of rows; the cap keeps the loop short and still
      // covers the 20 rows of the intact file.
      for (RowId row = 0; row < u64->num_rows() && row < 64; ++row) {
        const ValueRowRange range = u64->value_row_range(row);
        if (range.start > range.end || range.end > u64->values->num_vals()) {
          return "column " + c.name + " row " + std::to_string(row) + ": value rows [" +
                 std::to_string(range.start) + ", " + std::to_string(range.end) + ") of " +
                 std::to_string(u64->values->num_vals());
        }
        std::vector<std::uint64_t> values;
        // Runs only after the range was checked, so a bad range is reported as text instead of
        // being read.
        u64->values_for_row(row, values);
      }
    }
    return {};
  };
  bool good_opened = false;
  // The intact file has to pass the same checks first, or a failure further down would say nothing
  // about the damage.
  ASSERT_EQ(open_everything(good, good_opened), "");
  ASSERT_TRUE(good_opened);
  // The damaged files of which some column opened and those refused whole:
  // the row checks see only what opens, so a run where every file is
  // refused would check nothing.
  std::size_t opened = 0;
  std::size_t refused = 0;
  auto check = [&](const Bytes& bytes) {
    bool any = false;
    std::string broken = open_everything(bytes, any);
    // The conditional yields one of the two counters itself, so exactly one goes up. A file that
    // opens but has no column that opens counts as refused.
    ++(any ? opened : refused);
    return broken;
  };
  // Truncations at every length, then single bit flips at a stride.
  for (std::size_t len = 0; len < good.size(); len += 1 + len / 64) {
    EXPECT_EQ(check(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len))), "") << "cut at " << len;
  }
  // As 3 and 8 share no factor, the flipped bit runs through all eight positions: 0, 3, 6, 1, 4,
  // 7, 2, 5 and again.
  for (std::size_t i = 0; i < good.size(); i += 3) {
    Bytes bad = good;
    bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_EQ(check(bad), "") << "bit flipped in byte " << i;
  }
  EXPECT_GT(opened, 0u) << "every damaged file was refused (" << refused << ")";
  EXPECT_GT(refused, 0u) << "no damaged file was refused (" << opened << " opened)";
}

// The columns are chosen by what they can become: "i" holds a negative, "p" fits both integer
// types, "u" holds 2^63. "b", "s" and "ip" are not numerical and have no value in row 1.
TEST(DynamicColumnTest, U64ViewsAndCoercion) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_numerical(0, as_column_name("i"), NumericalValue::i64(-1)));
  ASSERT_TRUE(w.record_numerical(1, as_column_name("i"), NumericalValue::i64(5)));
  ASSERT_TRUE(w.record_numerical(0, as_column_name("p"), NumericalValue::i64(2)));
  ASSERT_TRUE(w.record_numerical(1, as_column_name("p"), NumericalValue::i64(9)));
  ASSERT_TRUE(w.record_numerical(0, as_column_name("u"), NumericalValue::u64(std::uint64_t{1} << 63)));
  ASSERT_TRUE(w.record_numerical(1, as_column_name("u"), NumericalValue::u64(7)));
  ASSERT_TRUE(w.record_bool(0, as_column_name("b"), true));
  ASSERT_TRUE(w.record_str(0, as_column_name("s"), "x"));
  ASSERT_TRUE(w.record_ip_addr(0, as_column_name("ip"), Ipv6Addr{1}));
  io::VecWriter out;
  ASSERT_TRUE(w.serialize(2, std::nullopt, out));
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(out.take()));
  ASSERT_TRUE(reader);
  auto open = [&](std::string_view name) { return *reader->read_columns(name)->at(0).open_column(); };

  const DynamicColumn i = open("i");
  const auto iu = i.into_u64_values();
  ASSERT_TRUE(iu);
  // The u64 form keeps the order of signed values by moving them up by 2^63: -1 becomes 2^63 - 1,
  // just below the 2^63 that 0 would get.
  EXPECT_EQ(iu->values->get_val(0), 0x7FFF'FFFF'FFFF'FFFFULL);
  EXPECT_TRUE(open("b").into_u64_values());
  EXPECT_FALSE(open("s").into_u64_values());
  EXPECT_FALSE(open("ip").into_u64_values());

  EXPECT_FALSE(i.coerce_numerical(NumericalType::U64));  // holds -1
  EXPECT_FALSE(open("u").coerce_numerical(NumericalType::I64));  // holds 2^63
  const auto pu = open("p").coerce_numerical(NumericalType::U64);
  ASSERT_TRUE(pu);
  EXPECT_EQ(pu->column_type(), ColumnType::U64);
  std::vector<RowId> rows;
  // The value 2 is below the range and 9 inside it, which leaves row 1. The two numbers after the
  // bounds limit the rows searched.
  pu->as<std::uint64_t>()->rows_for_value_range(3, UINT64_MAX, 0, 2, rows);
  EXPECT_EQ(rows, (std::vector<RowId>{1}));
  const auto pi = open("p").coerce_numerical(NumericalType::I64);
  ASSERT_TRUE(pi);
  const auto f = i.coerce_numerical(NumericalType::F64);
  ASSERT_TRUE(f);
  // Refers to the column inside `f`, so `f` has to stay alive for the queries that follow.
  const Column<double>& fc = *f->as<double>();
  EXPECT_EQ(fc.values->get_val(0), -1.0);
  // The bounds must be converted like the values; otherwise they would still be in the form of the
  // i64 column underneath.
  EXPECT_EQ(fc.values->min_value(), -1.0);
  EXPECT_EQ(fc.values->max_value(), 5.0);
  // The upper bound is inclusive: 5.0 finds the value 5, while -1 lies below -0.5. The result
  // replaces the content of `rows`, as the next query shows by giving {0} alone.
  fc.rows_for_value_range(-0.5, 5.0, 0, 2, rows);
  EXPECT_EQ(rows, (std::vector<RowId>{1}));
  fc.rows_for_value_range(-1.5, 4.5, 0, 2, rows);
  EXPECT_EQ(rows, (std::vector<RowId>{0}));
  // No value compares with NaN, so the range is empty, and the row left from the query before must
  // be gone too.
  fc.rows_for_value_range(NAN, 10.0, 0, 2, rows);
  EXPECT_TRUE(rows.empty());
  const auto uf = open("u").coerce_numerical(NumericalType::F64);
  ASSERT_TRUE(uf);
  // 2^63 is about 9.22e18, so it lies below 1e19 but above the 9e18 of the next query; 7 is
  // outside both. Infinity works as an open upper end.
  uf->as<double>()->rows_for_value_range(1e19, INFINITY, 0, 2, rows);
  EXPECT_TRUE(rows.empty());
  uf->as<double>()->rows_for_value_range(9e18, INFINITY, 0, 2, rows);
  EXPECT_EQ(rows, (std::vector<RowId>{0}));
  EXPECT_FALSE(open("b").coerce_numerical(NumericalType::F64));
  // F64 is not turned back to I64, even though -1.0 and 5.0 are both whole numbers.
  EXPECT_FALSE(f->coerce_numerical(NumericalType::I64));

  EXPECT_FALSE(column_from_dynamic(open("b")));
  const auto ip = column_from_dynamic(open("ip"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->first(0), (Ipv6Addr{1}));
  // Row 1 exists, because the file has two rows, but holds no address, so `first` gives nothing.
  EXPECT_FALSE(ip->first(1));
}

}  // namespace
}  // namespace sorbix::columnar

namespace sorbix::columnar {
namespace {

TEST(ColumnarRoundTripTest, LongTermsAndRawByteNames) {
  ColumnarWriter w;
  std::string a(70'000, 't');
  std::string b = a;
  // The terms differ only in their last byte, so the shared prefix is 69,999 bytes, more than a
  // 16-bit length can hold.
  b.back() = 'u';  // shares far more than 65,535 bytes with a
  const std::string raw_name = "\xff\x80" "name";  // not UTF-8
  ASSERT_TRUE(w.record_str(0, as_column_name("long"), b));
  ASSERT_TRUE(w.record_str(1, as_column_name("long"), a));
  ASSERT_TRUE(w.record_str(2, as_column_name("long"), b));
  ASSERT_TRUE(w.record_bool(0, as_column_name(raw_name), true));
  io::VecWriter out;
  ASSERT_TRUE(w.serialize(3, std::nullopt, out));
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(out.take()));
  ASSERT_TRUE(reader);
  const auto column = reader->read_columns("long")->at(0).open_column();
  ASSERT_TRUE(column);
  const StrColumn& str = *column->as_str();
  ASSERT_EQ(str.dictionary.num_terms(), 2u);
  std::vector<std::uint8_t> term;
  // Recording b, a, b while a sorts first gives the ordinals 1, 0, 1; a prefix length cut to 16
  // bits would show up as a wrong term here.
  const std::string* expected[] = {&b, &a, &b};
  for (RowId row = 0; row < 3; ++row) {
    const auto ord = str.term_ords.first(row);
    ASSERT_TRUE(ord);
    ASSERT_TRUE(*str.dictionary.ord_to_term(*ord, term));
    EXPECT_EQ(std::string(term.begin(), term.end()), *expected[row]) << row;
  }
  auto all = reader->list_columns();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Names are ordered as unsigned bytes: 'l' is 0x6C and comes before 0xFF. As signed chars the
  // two would swap.
  EXPECT_EQ((*all)[1].name, raw_name);
  EXPECT_EQ(reader->read_columns(raw_name)->size(), 1u);
}

}  // namespace
}  // namespace sorbix::columnar
