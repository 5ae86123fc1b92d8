/*
 * Tests columnar merging from written files to the merged file. The main test turns random
 * documents into segment files, merges them under a stacked or shuffled mapping, and compares the
 * result with one file written from the surviving documents in the same order. Smaller tests pin
 * down single rules: how numerical types widen, what required columns do, when columns are dropped
 * or kept apart, and which mappings are refused. The last tests damage input bytes and merge what
 * still opens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "merge_test_util.h"
#include "sorbix/columnar/merge/columnar_merge.h"
#include "sorbix/columnar/reader/dynamic_column.h"

namespace sorbix::columnar {
namespace {

using namespace testing;

// One value of a random document.
struct Value {
  // The kind decides which field holds the payload: Num uses number, Str and Bytes use text, and
  // the others use bits.
  enum Kind : std::uint8_t { Num, Bool, Date, Ip, Str, Bytes };
  Value(Kind k, std::uint64_t b = 0, std::string t = {}) : kind(k), bits(b), text(std::move(t)) {}
  Kind kind;
  NumericalValue number{};
  std::uint64_t bits = 0;
  std::string text;
};

// A name may repeat, which gives the row several values. It may also come with different kinds, as
// "s" does for strings and bytes.
struct Doc {
  std::vector<std::pair<std::string, Value>> values;
};

// The function returns void because ASSERT_TRUE needs that. A failed assertion leaves only this
// function, and the caller goes on with the next document.
void record(ColumnarWriter& w, RowId row, const Doc& doc) {
  for (const auto& [name, v] : doc.values) {
    const ColumnName n = as_column_name(name);
    switch (v.kind) {
      case Value::Num: ASSERT_TRUE(w.record_numerical(row, n, v.number)); break;
      case Value::Bool: ASSERT_TRUE(w.record_bool(row, n, v.bits & 1)); break;
      case Value::Date: ASSERT_TRUE(w.record_datetime(row, n, static_cast<std::int64_t>(v.bits))); break;
      // The low byte goes to the end of the address and the next one to the front, so addresses
      // differ at both ends: 699 is 0x2BB and gives a[0] = 2 and a[15] = 0xBB.
      case Value::Ip: {
        Ipv6Addr a{};
        a[15] = static_cast<std::uint8_t>(v.bits);
        a[0] = static_cast<std::uint8_t>(v.bits >> 8);
        ASSERT_TRUE(w.record_ip_addr(row, n, a));
        break;
      }
      case Value::Str: ASSERT_TRUE(w.record_str(row, n, v.text)); break;
      case Value::Bytes: ASSERT_TRUE(w.record_bytes(row, n, fst::as_bytes(v.text))); break;
    }
  }
}

// A document's position in docs is its row id, so the order of the pointers fixes the row order of
// the file. The row count is passed separately, which lets documents without values still count as
// rows.
Bytes write_docs(const std::vector<const Doc*>& docs) {
  return write_columnar(static_cast<RowId>(docs.size()), [&](ColumnarWriter& w) {
    for (RowId r = 0; r < docs.size(); ++r) record(w, r, *docs[r]);
  });
}

// A segment of random documents. Each segment picks which columns it has and
// how its numbers look, so merges meet missing columns and widened types.
std::vector<Doc> random_segment(std::mt19937_64& rng) {
  // These choices are drawn once per segment and hold for all its documents. A segment may have no
  // documents at all, and a column whose bit is clear in `columns` is missing from it.
  const std::uint32_t num_docs = static_cast<std::uint32_t>(rng() % 40);
  const std::uint32_t columns = static_cast<std::uint32_t>(rng() % 64);
  const int number_mode = static_cast<int>(rng() % 4);
  const std::uint32_t max_values = 1 + static_cast<std::uint32_t>(rng() % 3);
  std::vector<Doc> docs(num_docs);
  // With max_values 1 a document gets a value three times out of four and never two, so the column
  // stays single-valued. Otherwise the count is 0 to max_values. c is drawn in both cases, so
  // moving that draw changes every later document for the same seed.
  auto count = [&] {
    const std::uint32_t c = static_cast<std::uint32_t>(rng() % (max_values + 1));
    return max_values == 1 ? static_cast<std::uint32_t>(rng() % 4 != 0) : c;
  };
  for (Doc& d : docs) {
    if (columns & 1) {
      for (std::uint32_t k = count(); k > 0; --k) {
        Value v(Value::Num);
        // The modes give small unsigned numbers, zero or negative ones, eighths that a double
        // holds exactly, and numbers from 2^63 up that do not fit into i64. Segments with
        // different modes force the merge to find a common type.
        switch (number_mode) {
          case 0: v.number = NumericalValue::u64(rng() % 100); break;
          case 1: v.number = NumericalValue::i64(-static_cast<std::int64_t>(rng() % 1000)); break;
          case 2: v.number = NumericalValue::f64(static_cast<double>(rng() % 1000) / 8.0); break;
          default: v.number = NumericalValue::u64((std::uint64_t{1} << 63) + rng() % 5); break;
        }
        d.values.emplace_back("n", v);
      }
    }
    if (columns & 2) {
      for (std::uint32_t k = count(); k > 0; --k) d.values.emplace_back("b", Value(Value::Bool, rng()));
    }
    if (columns & 4) {
      for (std::uint32_t k = count(); k > 0; --k) d.values.emplace_back("d", Value(Value::Date, rng() % 1000000));
    }
    if (columns & 8) {
      for (std::uint32_t k = count(); k > 0; --k) d.values.emplace_back("ip", Value(Value::Ip, rng() % 700));
    }
    if (columns & 16) {
      // Only 30 different terms exist, so segments often share some and the merge has to unify
      // their dictionaries.
      for (std::uint32_t k = count(); k > 0; --k) {
        d.values.emplace_back("s", Value(Value::Str, 0, "t" + std::to_string(rng() % 30)));
      }
    }
    // Uses the name "s" again on purpose: strings and bytes of one name must stay two columns.
    // Values are one to three copies of a letter from a to d, so they repeat across segments too.
    if (columns & 32) {
      for (std::uint32_t k = count(); k > 0; --k) {
        d.values.emplace_back("s", Value(Value::Bytes, 0, std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4))));
      }
    }
  }
  return docs;
}

// The merge equals one writer fed the surviving documents in merged order,
// byte for byte.
TEST(ColumnarMerge, EqualsOneWriterOverSurvivingDocuments) {
  // The fixed seed repeats the same rounds on each run. Adding or removing a draw anywhere shifts
  // all the data after it.
  std::mt19937_64 rng(41);
  for (int round = 0; round < 150; ++round) {
    const std::size_t num_segments = 1 + rng() % 4;
    std::vector<std::vector<Doc>> segments;
    std::vector<Bytes> files;
    for (std::size_t s = 0; s < num_segments; ++s) {
      segments.push_back(random_segment(rng));
      std::vector<const Doc*> docs;
      for (const Doc& d : segments.back()) docs.push_back(&d);
      files.push_back(write_docs(docs));
    }
    // Rounds 0, 3, 6 and so on stack the inputs whole. The other rounds go through row addresses
    // and may delete rows.
    const bool shuffled = round % 3 != 0;
    // Points into `segments`, which must not grow or change from here on, or the pointers would
    // dangle before the final comparison.
    std::vector<const Doc*> survivors;
    std::optional<MergeRowMapping> mapping;
    if (!shuffled) {
      std::vector<std::uint32_t> counts;
      for (const auto& seg : segments) {
        counts.push_back(static_cast<std::uint32_t>(seg.size()));
        for (const Doc& d : seg) survivors.push_back(&d);
      }
      mapping = MergeRowMapping::stacked(counts);
    } else {
      std::vector<RowAddress> addrs;
      std::vector<std::optional<ReadOnlyBitSet>> alive_sets;
      // alive_sets needs one entry per segment in segment order, with nullopt for a segment that
      // deletes nothing.
      for (std::uint32_t s = 0; s < num_segments; ++s) {
        const auto n = static_cast<std::uint32_t>(segments[s].size());
        const bool deletes = rng() % 4 != 0;
        std::vector<bool> alive(n, true);
        if (deletes) {
          // A rate of 1 to 3 keeps about that many quarters of the rows: with rate 1 a row
          // survives only when the draw is 0.
          const std::uint64_t rate = rng() % 4;  // 0 keeps nothing
          for (std::uint32_t r = 0; r < n; ++r) alive[r] = rate != 0 && rng() % 4 < rate;
          alive_sets.emplace_back(alive_set(n, alive));
        } else {
          alive_sets.emplace_back();
        }
        for (std::uint32_t r = 0; r < n; ++r) {
          if (alive[r]) addrs.push_back({s, r});
        }
      }
      // Odd rounds keep the addresses in segment order, so they test deletions without reordering.
      if (round % 2 == 0) std::shuffle(addrs.begin(), addrs.end(), rng);
      // Has to run after the shuffle, because survivors must follow the same order as the
      // addresses given to the mapping.
      for (const RowAddress& a : addrs) survivors.push_back(&segments[a.segment][a.row]);
      mapping = MergeRowMapping::shuffled(std::move(addrs), std::move(alive_sets));
    }
    auto merged = merge_files(files, {}, *mapping);
    ASSERT_TRUE(merged) << merged.error().message();
    // Comparing whole files also covers what the merge decides itself: the numerical type must be
    // the one a writer picks for the survivors alone, and a column whose values were all deleted
    // must not appear.
    ASSERT_EQ(*merged, write_docs(survivors)) << "round " << round;
  }
}

TEST(ColumnarMerge, StackedOffsetsHoldBoundaryRows) {
  // Entry i is the row just past input i: 3, then 3 + 0, then 3 + 2. There is no leading 0, so no
  // inputs give an empty list.
  EXPECT_EQ(stacked_row_offsets(std::vector<std::uint32_t>{3, 0, 2}), (std::vector<std::uint32_t>{3, 3, 5}));
  EXPECT_TRUE(stacked_row_offsets(std::vector<std::uint32_t>{}).empty());
  EXPECT_EQ(MergeRowMapping::stacked(std::vector<std::uint32_t>{}).num_rows(), 0u);
  // Input 0 ends at row 2, input 1 owns no row, input 2 starts at row 3.
  const std::vector<Bytes> files = {
      write_columnar(3, [](ColumnarWriter& w) { for (RowId r = 0; r < 3; ++r) ASSERT_TRUE(w.record_numerical(r, as_column_name("v"), NumericalValue::u64(10 + r))); }),
      write_columnar(0, [](ColumnarWriter&) {}),
      write_columnar(2, [](ColumnarWriter& w) { for (RowId r = 0; r < 2; ++r) ASSERT_TRUE(w.record_numerical(r, as_column_name("v"), NumericalValue::u64(20 + r))); }),
  };
  auto merged = merge_files(files, {}, MergeRowMapping::stacked(std::vector<std::uint32_t>{3, 0, 2}));
  ASSERT_TRUE(merged);
  const auto reader = *ColumnarReader::open(OwnedBytes::copy_from(*merged));
  EXPECT_EQ(reader.num_rows(), 5u);
  const auto opened = *(*reader.read_columns("v"))[0].open_column();
  // The values were recorded as u64 but are small enough for i64, and the column is read as
  // int64_t.
  const Column<std::int64_t>& column = *opened.as<std::int64_t>();
  // Both inputs with rows have a value in each of them, and the input of 0 rows adds no gap, so
  // the merged index is full.
  EXPECT_EQ(column.index.kind(), ColumnIndex::Kind::Full);
  const std::vector<std::int64_t> expected = {10, 11, 12, 20, 21};
  for (RowId r = 0; r < 5; ++r) EXPECT_EQ(column.first(r), expected[r]) << r;
}

// Builds a file with one value per row in column "x". The type is declared before the values, so
// the test case chooses it. raw holds bit patterns of that type, so negative numbers go through
// bits() and doubles through std::bit_cast.
Bytes numbers(ColumnType type, std::vector<std::uint64_t> raw) {
  return write_columnar(static_cast<RowId>(raw.size()), [&](ColumnarWriter& w) {
    ASSERT_TRUE(w.record_column_type(as_column_name("x"), type, false));
    for (RowId r = 0; r < raw.size(); ++r) {
      ASSERT_TRUE(w.record_numerical(r, as_column_name("x"), NumericalValue::from_bits(*numerical_type_of(type), raw[r])));
    }
  });
}

std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

TEST(ColumnarMerge, NumericalTypeChoice) {
  // The largest int64_t already counts as too big for an i64 result here. Together with 0..10 the
  // merge picks U64, and together with -1 neither integer type will do, so it falls back to F64.
  // With -5..10 and 0..100 everything fits I64.
  const std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  struct Case {
    const char* name;
    Bytes a, b;
    ColumnType expected;
  } cases[] = {
      {"i64 -5..10 with u64 0..100", numbers(ColumnType::I64, {bits(-5), 10}), numbers(ColumnType::U64, {0, 100}), ColumnType::I64},
      {"i64 0..10 with u64 up to 2^63-1", numbers(ColumnType::I64, {0, 10}), numbers(ColumnType::U64, {0, kMax}), ColumnType::U64},
      {"i64 -1..10 with u64 up to 2^63-1", numbers(ColumnType::I64, {bits(-1), 10}), numbers(ColumnType::U64, {0, kMax}), ColumnType::F64},
      {"any f64", numbers(ColumnType::F64, {std::bit_cast<std::uint64_t>(1.5), 0}), numbers(ColumnType::U64, {3, 4}), ColumnType::F64},
  };
  for (const Case& c : cases) {
    auto merged = merge_files({c.a, c.b}, {}, MergeRowMapping::stacked(std::vector<std::uint32_t>{2, 2}));
    ASSERT_TRUE(merged) << c.name;
    const auto reader = *ColumnarReader::open(OwnedBytes::copy_from(*merged));
    const auto handles = *reader.read_columns("x");
    ASSERT_EQ(handles.size(), 1u) << c.name;
    EXPECT_EQ(handles[0].column_type(), c.expected) << c.name;
  }
}

TEST(ColumnarMerge, RequiredColumns) {
  // Column "x" holds -3, which u64 cannot represent but f64 can. Column "y" is not in the input,
  // so the cases that use it test the list of required columns alone.
  const std::vector<Bytes> negative = {numbers(ColumnType::I64, {bits(-3), 4})};
  const auto mapping = MergeRowMapping::stacked(std::vector<std::uint32_t>{2});
  struct Case {
    const char* name;
    std::vector<RequiredColumn> required;
    std::optional<std::string> error;  // nullopt: merges
  } cases[] = {
      {"u64 over negative i64", {{"x", ColumnType::U64}}, ""},
      {"conflicting numerical", {{"y", ColumnType::I64}, {"y", ColumnType::U64}}, std::string(kRequiredColumnConflict)},
      {"same pair twice", {{"y", ColumnType::I64}, {"y", ColumnType::I64}}, std::nullopt},
      {"str and bytes apart", {{"y", ColumnType::Str}, {"y", ColumnType::Bytes}}, std::nullopt},
      {"f64 widens i64", {{"x", ColumnType::F64}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto merged = merge_files(negative, c.required, mapping);
    // A set error means the merge must fail with InvalidInput and exactly that message.
    if (c.error) {
      ASSERT_FALSE(merged) << c.name;
      EXPECT_EQ(merged.error().kind(), io::ErrorKind::InvalidInput) << c.name;
      EXPECT_EQ(merged.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(merged) << c.name << ": " << merged.error().message();
    }
  }
  // A required column no input holds is written without values; str and
  // bytes of one name are two columns, bytes first.
  const std::vector<RequiredColumn> required = {{"y", ColumnType::Str}, {"y", ColumnType::Bytes}};
  const auto reader = *ColumnarReader::open(OwnedBytes::copy_from(*merge_files(negative, required, mapping)));
  const auto handles = *reader.read_columns("y");
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].column_type(), ColumnType::Bytes);
  EXPECT_EQ(handles[1].column_type(), ColumnType::Str);
  // handles[1] is the string column. It exists in the file and can be opened, but it has no
  // values, so row 1 yields nothing.
  const auto column = *handles[1].open();
  EXPECT_EQ(column.values->num_vals(), 0u);
  EXPECT_FALSE(column.first(1));
}

TEST(ColumnarMerge, SameNameInTwoCategoriesStaysTwoColumns) {
  const std::vector<Bytes> files = {
      numbers(ColumnType::U64, {1, 2}),
      write_columnar(1, [](ColumnarWriter& w) { ASSERT_TRUE(w.record_str(0, as_column_name("x"), "a")); }),
  };
  // Numbers and strings have no common type, so the merge keeps both columns under "x", with the
  // numerical one listed first.
  const auto merged = merge_files(files, {}, MergeRowMapping::stacked(std::vector<std::uint32_t>{2, 1}));
  ASSERT_TRUE(merged);
  const auto handles = *ColumnarReader::open(OwnedBytes::copy_from(*merged))->read_columns("x");
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].column_type(), ColumnType::U64);
  EXPECT_EQ(handles[1].column_type(), ColumnType::Str);
}

TEST(ColumnarMerge, ColumnOfDeletedRowsOnlyIsDropped) {
  const std::vector<Bytes> files = {
      write_columnar(3, [](ColumnarWriter& w) {
        // Row 0 is the only row with a value for "gone", and the alive set below deletes it. Row 2
        // survives and keeps "kept" in the output.
        ASSERT_TRUE(w.record_numerical(0, as_column_name("gone"), NumericalValue::f64(0.5)));
        ASSERT_TRUE(w.record_numerical(2, as_column_name("kept"), NumericalValue::u64(7)));
      }),
      numbers(ColumnType::I64, {bits(-1), 1}),
  };
  std::vector<std::optional<ReadOnlyBitSet>> alive;
  alive.emplace_back(alive_set(3, {false, true, true}));
  alive.emplace_back();
  // Output row 0 is row 2 of the first file and carries the 7. Output row 2 is row 1 of that file,
  // which is alive but never had a value for "kept".
  const auto mapping = MergeRowMapping::shuffled({{0, 2}, {1, 0}, {0, 1}}, std::move(alive));
  const auto merged = merge_files(files, {}, mapping);
  ASSERT_TRUE(merged);
  const auto reader = *ColumnarReader::open(OwnedBytes::copy_from(*merged));
  // Looking up a dropped name succeeds with an empty list; it is not an error.
  EXPECT_TRUE(reader.read_columns("gone")->empty());
  const auto opened = *(*reader.read_columns("kept"))[0].open_column();
  const Column<std::int64_t>& kept = *opened.as<std::int64_t>();
  EXPECT_EQ(kept.first(0), 7u);
  EXPECT_FALSE(kept.first(2));
  EXPECT_EQ(reader.num_rows(), 3u);
}

TEST(ColumnarMerge, RefusesMappingsThatDoNotFitTheInputs) {
  const std::vector<Bytes> files = {numbers(ColumnType::U64, {1, 2}), numbers(ColumnType::U64, {3})};
  // Both vectors hold only nullopt entries, so no row is deleted. They differ in length: `two`
  // matches the two inputs and `one` does not.
  std::vector<std::optional<ReadOnlyBitSet>> one(1);
  std::vector<std::optional<ReadOnlyBitSet>> two(2);
  // The inputs have 2 and 1 rows. Address {1, 1} therefore points past the only row of the second
  // file, and the last mapping claims 5 rows for a file that has 1.
  const MergeRowMapping cases[] = {
      MergeRowMapping::shuffled({{0, 0}}, one),           // fewer alive entries than inputs
      MergeRowMapping::shuffled({{2, 0}}, two),           // segment out of range
      MergeRowMapping::shuffled({{1, 1}}, two),           // row out of range
      MergeRowMapping::stacked(std::vector<std::uint32_t>{2}),  // offsets for one input only
      MergeRowMapping::stacked(std::vector<std::uint32_t>{2, 5}),
  };
  for (const MergeRowMapping& m : cases) {
    const auto merged = merge_files(files, {}, m);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), io::ErrorKind::InvalidInput);
  }
  // An empty shuffled mapping merges into a file of 0 rows.
  const auto empty = merge_files(files, {}, MergeRowMapping::shuffled({}, two));
  ASSERT_TRUE(empty);
  EXPECT_EQ(ColumnarReader::open(OwnedBytes::copy_from(*empty))->num_rows(), 0u);
}

}  // namespace
}  // namespace sorbix::columnar

namespace sorbix::columnar {
namespace {

using namespace testing;

Bytes str_file() {
  return write_columnar(4, [](ColumnarWriter& w) {
    const char* terms[] = {"apple", "banana", "cherry", "damson"};
    for (RowId r = 0; r < 4; ++r) ASSERT_TRUE(w.record_str(r, as_column_name("s"), terms[r]));
  });
}

// A damaged dictionary block fails the merge; it never drops terms silently.
TEST(ColumnarMergeDamage, DamagedDictionaryStreamFailsTheMerge) {
  Bytes damaged = str_file();
  // Four bytes of 0xFF make the length 2^32 - 1, far more than the file holds.
  for (int i = 0; i < 4; ++i) damaged[static_cast<std::size_t>(i)] = 0xFF;  // first block's length
  const std::vector<Bytes> files = {str_file(), damaged};
  const auto reader = ColumnarReader::open(OwnedBytes::copy_from(damaged));
  // Opening must still succeed. This shows that the damage is only met later, when the merge reads
  // the dictionary, and that the failure below comes from there.
  ASSERT_TRUE(reader);
  const auto merged = merge_files(files, {}, MergeRowMapping::stacked(std::vector<std::uint32_t>{4, 4}));
  EXPECT_FALSE(merged);
}

// Any single damaged byte: the merge succeeds or reports an error, and reads
// nothing outside the inputs (AddressSanitizer watches).
TEST(ColumnarMergeDamage, EveryFlippedByteIsSafe) {
  // The columns cover different layouts, so damage can hit each of them: "s" has one string per
  // row with three terms in total, "n" has values in rows 0, 2 and 4 only, and "m" has two values
  // in every row.
  const Bytes good = write_columnar(6, [](ColumnarWriter& w) {
    for (RowId r = 0; r < 6; ++r) {
      ASSERT_TRUE(w.record_str(r, as_column_name("s"), std::string(1, static_cast<char>('a' + r % 3))));
      if (r % 2 == 0) {
        ASSERT_TRUE(w.record_numerical(r, as_column_name("n"), NumericalValue::u64(r * 3)));
      }
      ASSERT_TRUE(w.record_numerical(r, as_column_name("m"), NumericalValue::i64(-static_cast<std::int64_t>(r))));
      ASSERT_TRUE(w.record_numerical(r, as_column_name("m"), NumericalValue::i64(static_cast<std::int64_t>(r))));
    }
  });
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes damaged = good;
    // XOR with a non-zero mask changes the byte whatever its value, so no round tests an undamaged
    // file.
    damaged[at] ^= 0xA5;
    auto reader = ColumnarReader::open(OwnedBytes::copy_from(damaged));
    // A damaged row count past the real one only makes the mapping big.
    if (!reader || reader->num_rows() > 64) continue;
    const std::vector<const ColumnarReader*> inputs = {&*reader};
    // Both mappings are built from the row count the damaged file announces, so they agree with
    // the reader and the merge gets past the check for mappings that do not fit.
    for (bool shuffled : {false, true}) {
      const RowId rows = reader->num_rows();
      std::vector<RowAddress> addrs;
      // Lists the rows from last to first, so the shuffled merge really reorders them. The test
      // comes before the decrement, which ends the loop at 0 without wrapping the unsigned r and
      // adds nothing for a file of 0 rows.
      for (RowId r = rows; r-- > 0;) addrs.push_back({0, r});
      std::vector<std::optional<ReadOnlyBitSet>> alive(1);
      const MergeRowMapping mapping = shuffled ? MergeRowMapping::shuffled(addrs, alive)
                                               : MergeRowMapping::stacked(std::vector<std::uint32_t>{rows});
      io::VecWriter out;
      (void)merge_columnar(inputs, {}, mapping, out);
    }
  }
}

}  // namespace
}  // namespace sorbix::columnar
