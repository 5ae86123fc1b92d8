// ColumnarWriter::serialize: the writer's columns, read back from their
// operation logs, turned into column indexes, values and dictionaries.

#include <algorithm>
#include <cstring>
#include <utility>

#include "sorbix/columnar/column_index.h"
#include "sorbix/columnar/compact_space.h"
#include "sorbix/columnar/iterable.h"
#include "sorbix/columnar/u64_codec.h"
#include "sorbix/columnar/writer/columnar_writer.h"
#include "sorbix/columnar/writer/serializer.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/monotonic.h"
#include "sorbix/common/try.h"
#include "sorbix/sstable/writer.h"

namespace sorbix::columnar {

// One column waiting to be written. The name is a view and value_addr is an address in the arena
// of map, so the maps must not change while entries are in use.
struct ColumnarWriter::ColumnEntry {
  std::span<const std::uint8_t> name;
  ColumnType type;
  const stacker::ArenaHashMap* map;
  stacker::Addr value_addr;
};

namespace {

// The stored code of a recorded number in a column of the final type. The
// inference guarantees that I64 and U64 values fit an I64 or U64 column.
std::uint64_t numerical_code(NumericalType column_type, const NumericalValue& v) noexcept {
  switch (column_type) {
    case NumericalType::I64:
      SORBIX_ASSERT(v.type() != NumericalType::F64, "internal error: entered unreachable code");
      // A U64 value that fits I64 has the same bits in both types, so one cast serves either kind.
      return i64_to_u64(static_cast<std::int64_t>(v.bits()));
    case NumericalType::U64:
      SORBIX_ASSERT(v.type() != NumericalType::F64, "internal error: entered unreachable code");
      return v.bits();
    // Integers in a column that ended up as F64 are converted too, so those beyond 2^53 may be
    // rounded.
    case NumericalType::F64: return f64_to_u64(v.to_f64());
  }
  return 0;
}

}  // namespace

// Replays a log into the scratch members, which are reused from column to column, so the result
// must be written before the next call. A full column needs only its values, an optional one also
// the rows that have a value, and a multivalued one the offset where each row starts. With 4 rows,
// two values in row 1 and one in row 3, the offsets become 0, 0, 2, 2, 3: row r owns the values
// from offset r up to offset r + 1.
template <class V, class Encode>
void ColumnarWriter::collect_index_and_values(ColumnOperationReader<V> ops, Cardinality cardinality, RowId num_rows,
                                              Encode&& encode) {
  rows_.clear();
  start_offsets_.clear();
  values_.clear();
  ip_values_.clear();
  // The leading 0 is the start of row 0, and stays the only offset when there are no rows.
  if (cardinality == Cardinality::Multivalued) start_offsets_.push_back(0);
  std::uint32_t count = 0;
  ColumnOperation<V> op;
  while (ops.next(op)) {
    if (op.is_new_doc()) {
      if (cardinality == Cardinality::Optional) {
        rows_.push_back(op.row);
      } else if (cardinality == Cardinality::Multivalued) {
        while (start_offsets_.size() <= op.row) start_offsets_.push_back(count);
      }
    } else {
      encode(op.value);
      ++count;
    }
  }
  // Rows after the last one with a value are closed here, since no NewDoc follows to do it. The
  // final offset equals the number of values.
  if (cardinality == Cardinality::Multivalued) {
    while (start_offsets_.size() < std::size_t{num_rows} + 1) start_offsets_.push_back(count);
    start_offsets_.resize(std::size_t{num_rows} + 1);
  }
}

// Writes what collect_index_and_values left in the scratch members. ip_values chooses which of the
// two value vectors is used, and it must match the type the encoder filled.
io::Status ColumnarWriter::write_index_and_values(Cardinality cardinality, RowId num_rows, bool ip_values,
                                                  io::Write& out) {
  const SpanIterable<RowId> rows(rows_);
  const SpanIterable<std::uint32_t> offsets(start_offsets_);
  ColumnIndexSource source = ColumnIndexSource::full();
  if (cardinality == Cardinality::Optional) source = ColumnIndexSource::optional(num_rows, rows);
  if (cardinality == Cardinality::Multivalued) source = ColumnIndexSource::multivalued(offsets);
  // The length of the index is known only after writing it, so it follows the values as a trailing
  // u32 instead of preceding the index.
  SORBIX_ASSIGN_OR_RETURN(auto&& index_len, serialize_column_index(source, out));
  io::Status values = ip_values ? write_column_values_with_header(SpanIterable<Ipv6Addr>(ip_values_), out)
                                : serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values_),
                                                                    kColumnValuesCodecs, out);
  if (!values) return values;
  return write_u32_le(index_len, out);
}

// Writes the body of one column. The general pattern is to read the record, fix the cardinality,
// replay the log and write index and values; term columns put their dictionary in front and its
// length at the very end.
io::Status ColumnarWriter::serialize_column(const ColumnEntry& entry, RowId num_rows,
                                            std::optional<std::span<const RowId>> old_to_new,
                                            ColumnBodyWriter& body) {
  // Two arenas are involved: the record is read from the arena of its map, while the log and the
  // terms it leads to are read from arena_.
  const MemoryArena& map_arena = entry.map->arena();
  auto check_rows = [&](const ColumnWriter& column) {
    // A column that was declared but never filled has no last row and passes. Otherwise last_row 9
    // needs num_rows of at least 10.
    SORBIX_ASSERT(!column.has_last_row || column.last_row < num_rows,
                  "assertion failed: every recorded row is below num_rows");
    return column.get_cardinality(num_rows);
  };
  switch (entry.type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::DateTime: {
      ColumnWriter column;
      NumericalType type = NumericalType::I64;  // dates are written as I64
      if (entry.type == ColumnType::DateTime) {
        column = map_arena.read<ColumnWriter>(entry.value_addr);
      } else {
        const auto w = map_arena.read<NumericalColumnWriter>(entry.value_addr);
        column = w.column;
        type = w.compatible_numerical_types.to_numerical_type();
      }
      const Cardinality cardinality = check_rows(column);
      collect_index_and_values(column.operation_iterator<NumericalValue>(arena_, old_to_new, op_buffer_), cardinality,
                               num_rows, [&](const NumericalValue& v) { values_.push_back(numerical_code(type, v)); });
      return write_index_and_values(cardinality, num_rows, false, body);
    }
    case ColumnType::Bool: {
      const auto column = map_arena.read<ColumnWriter>(entry.value_addr);
      const Cardinality cardinality = check_rows(column);
      // Booleans become the codes 0 and 1 and then share the u64 path of the numbers.
      collect_index_and_values(column.operation_iterator<bool>(arena_, old_to_new, op_buffer_), cardinality, num_rows,
                               [&](bool v) { values_.push_back(v ? 1 : 0); });
      return write_index_and_values(cardinality, num_rows, false, body);
    }
    case ColumnType::IpAddr: {
      const auto column = map_arena.read<ColumnWriter>(entry.value_addr);
      const Cardinality cardinality = check_rows(column);
      collect_index_and_values(column.operation_iterator<Ipv6Addr>(arena_, old_to_new, op_buffer_), cardinality,
                               num_rows, [&](const Ipv6Addr& v) { ip_values_.push_back(v); });
      return write_index_and_values(cardinality, num_rows, true, body);
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      const auto w = map_arena.read<TermColumnWriter>(entry.value_addr);
      const Cardinality cardinality = check_rows(w.column);
      // The terms in byte order: a term's ordinal is its rank.
      std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>> terms;
      dictionaries_[w.dictionary_id].terms(arena_, terms);
      // The dictionary writer expects its keys in ascending order, and the map yields them in no
      // useful order.
      std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
      });
      // Translates ids, given in order of first appearance, to ranks. If "b" got id 0 and "a" id
      // 1, ordinal_of is 1, 0, and the recorded ids 0, 1, 0 are stored as 1, 0, 1. Ids are used as
      // indexes, so they must run from 0 to terms.size() - 1 without gaps.
      std::vector<std::uint32_t> ordinal_of(terms.size());
      const std::uint64_t dict_start = body.written_bytes();
      sstable::VoidSstableWriter dictionary(body);
      for (std::size_t ord = 0; ord < terms.size(); ++ord) {
        if (io::Status s = dictionary.insert(terms[ord].first, sstable::VoidValue{}); !s) return s;
        ordinal_of[terms[ord].second] = static_cast<std::uint32_t>(ord);
      }
      if (io::Status s = dictionary.finish(); !s) return s;
      // Measured only after finish, so that whatever finish itself writes is counted as well.
      const std::uint64_t dict_len = body.written_bytes() - dict_start;
      // The column records the length as a u32 (only terms kept whole
      // outside the arena can get there).
      if (dict_len > UINT32_MAX) return io::invalid_input("term dictionary of a column over 4 GiB");
      // This has to come after the dictionary loop, because the encoder needs ordinal_of complete.
      collect_index_and_values(w.column.operation_iterator<std::uint32_t>(arena_, old_to_new, op_buffer_),
                               cardinality, num_rows, [&](std::uint32_t id) { values_.push_back(ordinal_of[id]); });
      // Ordinals follow byte order, so sorting them sorts the terms of a row. Only a multivalued
      // column can have rows with more than one value, and only there are start_offsets_ filled.
      // Repeated terms are kept.
      if (w.sort_values_within_row && cardinality == Cardinality::Multivalued) {
        for (std::size_t r = 0; r + 1 < start_offsets_.size(); ++r) {
          const auto begin = values_.begin() + start_offsets_[r];
          const auto end = values_.begin() + start_offsets_[r + 1];
          if (end - begin > 1) std::sort(begin, end);
        }
      }
      if (io::Status s = write_index_and_values(cardinality, num_rows, false, body); !s) return s;
      // A term column thus reads: dictionary, index, values, index length, dictionary length. The
      // check above guarantees that the cast loses nothing.
      return write_u32_le(static_cast<std::uint32_t>(dict_len), body);
    }
  }
  return {};
}

// Writes all columns to out in one pass. Every recorded row must be below num_rows; old_to_new, if
// given, is passed on to the log iterators to renumber rows. The first error ends the pass, and
// nothing here takes back what was already written.
io::Status ColumnarWriter::serialize(RowId num_rows, std::optional<std::span<const RowId>> old_to_new,
                                     io::Write& out) {
  std::vector<ColumnEntry> columns;
  // Adds the columns of one map. Without a given type the map is the numerical one, and the final
  // type comes from what each column's record still allows.
  auto list = [&](const stacker::ArenaHashMap& map, std::optional<ColumnType> type) {
    map.for_each([&](std::span<const std::uint8_t> key, stacker::Addr value_addr) {
      ColumnType t = ColumnType::I64;
      if (type) {
        t = *type;
      } else {
        const auto w = map.arena().read<NumericalColumnWriter>(value_addr);
        t = to_column_type(w.compatible_numerical_types.to_numerical_type());
      }
      columns.push_back(ColumnEntry{key, t, &map, value_addr});
    });
  };
  list(numerical_, std::nullopt);
  list(bytes_, ColumnType::Bytes);
  list(str_, ColumnType::Str);
  list(bool_, ColumnType::Bool);
  list(ip_addr_, ColumnType::IpAddr);
  list(datetime_, ColumnType::DateTime);
  // Hash map order must not reach the output, so columns are ordered by name bytes. The same name
  // may come from several maps, for instance as Bool and Str, and then the type code decides.
  std::sort(columns.begin(), columns.end(), [](const ColumnEntry& a, const ColumnEntry& b) {
    if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end())) return true;
    if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end())) return false;
    return column_type_code(a.type) < column_type_code(b.type);
  });

  ColumnarSerializer serializer(out);
  for (const ColumnEntry& entry : columns) {
    // Column bodies share one output stream, so each is finalized before the next one starts.
    ColumnBodyWriter body = serializer.start_column(entry.name, entry.type);
    if (io::Status s = serialize_column(entry, num_rows, old_to_new, body); !s) return s;
    if (io::Status s = body.finalize(); !s) return s;
  }
  // Runs even when there are no columns, so an empty writer still produces a closing part that
  // carries num_rows.
  return serializer.finalize(num_rows);
}

}  // namespace sorbix::columnar
