/*
 * Pins the byte layout of a columnar file: column bodies from offset 0, then the key table, then a
 * 20-byte footer. Files come either from the serializer, with bodies of plain text, or from a
 * hand-built table and footer when a key is needed that the serializer would not produce. The
 * tests then open those bytes, intact or damaged, and check where a problem is reported: at
 * opening, or later when columns are looked up or listed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/columnar/writer/serializer.h"

namespace sorbix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct RawColumn {
  std::string name;
  ColumnType type;
  std::string body;
};

// Columns must be listed in key order, because their keys go into a sorted table in the order
// given. A body has to be finalized before the next column starts.
Bytes write_file(const std::vector<RawColumn>& columns, RowId num_rows) {
  io::VecWriter out;
  ColumnarSerializer serializer(out);
  for (const RawColumn& c : columns) {
    ColumnBodyWriter body = serializer.start_column(bytes_of(c.name), c.type);
    EXPECT_TRUE(body.write_str(c.body));
    EXPECT_EQ(body.written_bytes(), c.body.size());
    EXPECT_TRUE(body.finalize());
  }
  EXPECT_TRUE(serializer.finalize(num_rows));
  return out.take();
}

std::string read_body(const DynamicColumnHandle& handle) {
  auto bytes = handle.file_slice().read_bytes();
  EXPECT_TRUE(bytes);
  return std::string(bytes->as_string_view());
}

TEST(ColumnarLayoutTest, EmptyFileFooter) {
  const Bytes file = write_file({}, 0);
  ASSERT_GE(file.size(), kColumnarFooterLen);
  // The footer holds the table length (8 bytes), the row count (4) and a fixed tail (8), so the
  // table length sits 20 bytes before the end.
  const std::uint64_t d = load_u64_le(file.data() + file.size() - 20);
  EXPECT_EQ(d, file.size() - 20);  // no column bytes: all before the footer is the table
  // The first four bytes are the row count 0; the other eight are the tail that an opened file
  // must end with.
  const Bytes tail(file.end() - 12, file.end());
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(file));
  ASSERT_TRUE(reader) << reader.error().debug();
  EXPECT_EQ(reader->num_rows(), 0u);
  EXPECT_EQ(reader->num_columns(), 0u);
  EXPECT_TRUE(reader->read_columns("a")->empty());
  EXPECT_TRUE(reader->list_columns()->empty());
}

TEST(ColumnarLayoutTest, ColumnsOfANameInTypeOrder) {
  // A key is the name, a 0 byte and the type code. The 0 sorts "a" before "a\x01c" and \x01 sorts
  // that before "a.b". The literal is split because c is a hex digit and would otherwise join the
  // escape.
  const Bytes file = write_file({{"a", ColumnType::I64, "first"},
                                 {"a", ColumnType::Str, "second"},
                                 {"a\x01" "c", ColumnType::U64, "fourth"},
                                 {"a.b", ColumnType::Bool, "third"},
                                 {"b", ColumnType::DateTime, ""}},
                                7);
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(file));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->num_rows(), 7u);
  // The lookup must stop at the separator: "a\x01c" and "a.b" also begin with "a" but are not
  // among the two results.
  auto a = reader->read_columns("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].column_type(), ColumnType::I64);
  EXPECT_EQ(read_body((*a)[0]), "first");
  EXPECT_EQ((*a)[1].column_type(), ColumnType::Str);
  EXPECT_EQ(read_body((*a)[1]), "second");
  EXPECT_EQ(reader->read_columns("a.b")->size(), 1u);
  EXPECT_EQ(read_body(reader->read_columns("b")->at(0)), "");
  EXPECT_TRUE(reader->read_columns("")->empty());
  auto all = reader->list_columns();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const NamedColumnHandle& n : *all) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "a\x01" "c", "a.b", "b"}));
  // Columns are written back to back in key order from offset 0.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 5), "first");
}

TEST(ColumnarLayoutTest, ZeroBytesInNamesAreWrittenAsZeroDigit) {
  Bytes key;
  // A 0 inside the name would look like the separator, so the key stores the digit '0' in its
  // place; the closing 0 and 3 are the separator and the Bytes code.
  prepare_column_key(bytes_of(std::string_view("x\0y", 3)), ColumnType::Bytes, key);
  EXPECT_EQ(key, (Bytes{'x', '0', 'y', 0, 3}));
}

TEST(ColumnarLayoutTest, DamagedFooterAndKeys) {
  const Bytes good = write_file({{"a", ColumnType::I64, "abc"}}, 3);
  // Any change to the last 8 bytes, and any cut, is refused.
  for (std::size_t i = good.size() - 8; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x10;
    auto r = ColumnarReader::open(OwnedBytes::from_vec(bad));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "Invalid data");
  }
  for (std::size_t len = 0; len < good.size(); ++len) {
    auto r = ColumnarReader::open(OwnedBytes::from_vec(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len))));
    EXPECT_FALSE(r) << len;
  }
  // A table length beyond the bytes before the footer.
  Bytes long_table = good;
  // The claimed length is 20 more than the bytes that lie before the footer, so the table would
  // have to start before the file.
  store_u64_le(long_table.data() + long_table.size() - 20, good.size());
  EXPECT_FALSE(ColumnarReader::open(OwnedBytes::from_vec(long_table)));
  // Bit flips anywhere: opening and listing fail cleanly or succeed.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes bad = good;
      bad[i] ^= bit;
      auto r = ColumnarReader::open(OwnedBytes::from_vec(bad));
      if (!r) continue;
      auto columns = r->list_columns();
      if (!columns) continue;
      for (const NamedColumnHandle& c : *columns) {
        // A flip may leave a file that still lists columns, under another name or type perhaps.
        // What must hold then is that a listed body ends inside the file.
        EXPECT_LE(c.handle.file_slice().end(), good.size());
      }
    }
  }
}

// A columnar file of empty columns under the given keys, written directly,
// as a damaged or foreign file would hold them.
Bytes file_with_keys(const std::vector<Bytes>& keys) {
  io::VecWriter table_bytes;
  sstable::RangeSstableWriter table(table_bytes);
  // Inserting straight into the table skips the rewriting of 0 bytes in names. Keys must come in
  // increasing byte order, and the range {0, 0} stands for an empty body.
  for (const Bytes& key : keys) EXPECT_TRUE(table.insert(key, sstable::ByteRange{0, 0}));
  EXPECT_TRUE(table.finish());
  Bytes file = table_bytes.take();
  // With no column bytes in front, the table is the whole file so far and its size is the length
  // for the footer.
  const std::uint64_t d = file.size();
  Bytes footer(20);
  store_u64_le(footer.data(), d);
  store_u32_le(footer.data() + 8, 1);
  store_u64_le(footer.data() + 12, kColumnarFooterTail);
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

TEST(ColumnarLayoutTest, UnknownTypeCodeAndEmptyKey) {
  auto file_with_key = [](const Bytes& key) { return file_with_keys({key}); };
  // Both files open: an unknown code or an empty key is reported only when the column is looked up
  // or listed, with a message of its own.
  auto unknown = ColumnarReader::open(OwnedBytes::from_vec(file_with_key({'a', 0, 9})));
  ASSERT_TRUE(unknown);
  auto listed = unknown->read_columns("a");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Unknown column code `9`");
  auto empty = ColumnarReader::open(OwnedBytes::from_vec(file_with_key({})));
  ASSERT_TRUE(empty);
  auto all = empty->list_columns();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "Empty column name.");
}

// Keys the writer cannot have written are refused when the file is opened:
// a merge would write "a\0x" back as "a0x", after "a0", and stop on keys
// out of order.
TEST(ColumnarLayoutTest, KeysTheWriterCannotWriteAreRefusedAtOpen) {
  // Keys inside a case are in increasing order, so the table accepts them and the refusal comes
  // from opening. The one byte key has a code but no room for the separator before it.
  const std::vector<std::pair<const char*, std::vector<Bytes>>> cases = {
      {"0 byte in the name", {{'a', 0, 'x', 0, 1}, {'a', '0', 0, 1}}},
      {"0 byte in a lone name", {{0, 0, 4}}},
      {"no separator before the code", {{'a', 1}}},
      {"one byte key", {{4}}},
  };
  for (const auto& [what, keys] : cases) {
    auto r = ColumnarReader::open(OwnedBytes::from_vec(file_with_keys(keys)));
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData) << what;
    EXPECT_EQ(r.error().message(), "Invalid data") << what;
  }
}

}  // namespace
}  // namespace sorbix::columnar
