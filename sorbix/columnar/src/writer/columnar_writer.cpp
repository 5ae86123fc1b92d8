/*
 * Buffers column values row by row until they are serialized. Columns live in one hash map per
 * kind, keyed by name, and the small record stored there points at a log of operations in the
 * shared arena_. A record_ call checks the name, lets mutate fetch or create the record, appends
 * to the log and stores the changed record back. Term columns also own an entry in dictionaries_,
 * found by index. sort_order replays such a log to rank rows by one column, and does not change
 * the writer.
 */
#include "sorbix/columnar/writer/columnar_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sorbix/common/assert.h"

namespace sorbix::columnar {

namespace {

// Names in messages: at most their first 64 bytes, in debug form.
std::string name_for_message(ColumnName name) {
  // A 70-byte name shows its first 64 bytes in quotes, then "... (70 bytes)", so a huge name
  // cannot flood the message.
  constexpr std::size_t kShown = 64;
  const std::string_view text(reinterpret_cast<const char*>(name.data()), std::min(name.size(), kShown));
  if (name.size() <= kShown) return debug_quote(text);
  return fmt::format("{}... ({} bytes)", debug_quote(text), name.size());
}

std::unexpected<SorbixError> forbidden_type(NumericalType forced, const NumericalValue& value) {
  return std::unexpected(SorbixError::schema_error(
      fmt::format("Input type forbidden. This column has been forced to type {}, received {}",
                  numerical_type_name(forced), value.debug())));
}

// The f32 of a recorded number: integers through the nearest f64.
float sort_key(const NumericalValue& v) noexcept { return static_cast<float>(v.to_f64()); }

// An integer that orders like the IEEE 754 total order of f32.
std::int32_t total_order_key(float f) noexcept {
  // Read as integers, negative floats order backwards, because a larger magnitude gives larger
  // bits. For a set sign bit the shift builds the mask 0x7FFFFFFF, which flips all bits but the
  // sign; for a clear one the mask is 0. So -1.0f (0xBF800000) becomes 0xC07FFFFF and -2.0f
  // (0xC0000000) becomes 0xBFFFFFFF, which is the smaller. -0.0f becomes -1, just below 0.0f at 0.
  std::int32_t bits = std::bit_cast<std::int32_t>(f);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace

Status ColumnarWriter::check_column_name(ColumnName name) {
  if (name.size() > kMaxColumnNameLen) [[unlikely]] {
    return std::unexpected(SorbixError::schema_error(
        fmt::format("Column name {} is too long: a column name may hold at most {} bytes", name_for_message(name),
                    kMaxColumnNameLen)));
  }
  // The empty name is accepted. Testing for it first keeps a null data pointer, which an empty
  // span may have, away from memchr.
  if (!name.empty() && std::memchr(name.data(), 0, name.size()) != nullptr) [[unlikely]] {
    return std::unexpected(SorbixError::schema_error(
        fmt::format("Column name {} contains the byte 0, which a column name may not hold", name_for_message(name))));
  }
  return {};
}

// Tells whether a value would be refused, without creating the column or recording anything. Only
// a forced type can refuse here, and it must match the value's own type exactly: a U64 value fails
// on a column forced to I64 even if the number would fit. An unknown column accepts any type.
Status ColumnarWriter::check_numerical(ColumnName name, const NumericalValue& value) const {
  if (Status s = check_column_name(name); !s) return s;
  if (const auto w = numerical_.get<NumericalColumnWriter>(name)) {
    if (const auto forced = w->compatible_numerical_types.forced_type(); forced && *forced != value.type()) {
      return forbidden_type(*forced, value);
    }
  }
  return {};
}

template <class W, class F>
void ColumnarWriter::mutate(stacker::ArenaHashMap& map, ColumnName name, F&& update) {
  // The common case, a column that exists, updates its record through one
  // plain copy in and out of the arena.
  const std::uint32_t hash = stacker::arena_key_hash(name);
  // The hash is computed once and serves both this lookup and the slower create path below.
  if (const auto addr = map.shared().get_value_addr_hashed(name, hash, map.arena())) [[likely]] {
    std::uint8_t* p = map.arena().ptr(*addr);
    W w;
    // W is moved as raw bytes, so it must stay trivially copyable. The pointer p is used again
    // after update, so update must not move or add records in this map; it may append to arena_.
    std::memcpy(&w, p, sizeof(W));
    update(w);
    std::memcpy(p, &w, sizeof(W));
    return;
  }
  map.mutate_or_create_hashed<W>(name, hash, [&](std::optional<W> existing) {
    W w;
    if (existing) {
      w = *existing;
    } else if constexpr (std::is_same_v<W, TermColumnWriter>) {
      // A term record needs a dictionary of its own before its first update, while the other
      // record types start from their defaults.
      w = new_term_column(false);
    }
    update(w);
    return w;
  });
}

TermColumnWriter ColumnarWriter::new_term_column(bool sort_values_within_row) {
  TermColumnWriter w;
  // The id is the index the new dictionary is about to take, so it has to be read before
  // emplace_back. Bytes and Str columns draw from the same vector, and entries must keep their
  // places for the ids to hold.
  w.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size());
  w.sort_values_within_row = sort_values_within_row;
  dictionaries_.emplace_back();
  return w;
}

Status ColumnarWriter::record_numerical(RowId row, ColumnName name, NumericalValue value) {
  if (Status s = check_column_name(name); !s) [[unlikely]] return s;
  // The callback returns nothing, so a refusal is carried out through this variable and turned
  // into an error once the record is back in the map.
  std::optional<NumericalType> refused;
  mutate<NumericalColumnWriter>(numerical_, name, [&](NumericalColumnWriter& w) {
    if (!w.record(row, value, arena_)) refused = w.compatible_numerical_types.forced_type();
  });
  if (refused) [[unlikely]] return forbidden_type(*refused, value);
  return {};
}

Status ColumnarWriter::record_datetime(RowId row, ColumnName name, std::int64_t timestamp_nanos) {
  if (Status s = check_column_name(name); !s) [[unlikely]] return s;
  // Timestamps go into the log as I64 numbers, which is why sort_order and serialize can read them
  // with the numerical iterator.
  mutate<ColumnWriter>(datetime_, name,
                       [&](ColumnWriter& w) { w.record(row, NumericalValue::i64(timestamp_nanos), arena_); });
  return {};
}

Status ColumnarWriter::record_bool(RowId row, ColumnName name, bool value) {
  if (Status s = check_column_name(name); !s) [[unlikely]] return s;
  mutate<ColumnWriter>(bool_, name, [&](ColumnWriter& w) { w.record(row, value, arena_); });
  return {};
}

Status ColumnarWriter::record_ip_addr(RowId row, ColumnName name, const Ipv6Addr& value) {
  if (Status s = check_column_name(name); !s) [[unlikely]] return s;
  mutate<ColumnWriter>(ip_addr_, name, [&](ColumnWriter& w) { w.record(row, value, arena_); });
  return {};
}

Status ColumnarWriter::record_bytes(RowId row, ColumnName name, std::span<const std::uint8_t> value) {
  if (Status s = check_column_name(name); !s) [[unlikely]] return s;
  mutate<TermColumnWriter>(bytes_, name,
                           [&](TermColumnWriter& w) { w.record_bytes(row, value, dictionaries_, arena_); });
  return {};
}

Status ColumnarWriter::record_str(RowId row, ColumnName name, std::string_view value) {
  if (Status s = check_column_name(name); !s) [[unlikely]] return s;
  // Strings take the same path as bytes but sit in their own map, so one name can hold a Str and a
  // Bytes column side by side.
  mutate<TermColumnWriter>(str_, name, [&](TermColumnWriter& w) {
    w.record_bytes(row, as_column_name(value), dictionaries_, arena_);
  });
  return {};
}

// Declares a column ahead of its values, or changes the settings of one that exists. A declared
// column is in its map from then on, so serialize writes it even if no row ever gets a value.
Status ColumnarWriter::record_column_type(ColumnName name, ColumnType type, bool sort_values_within_row) {
  SORBIX_ASSERT(!sort_values_within_row || type == ColumnType::Bytes || type == ColumnType::Str,
                "sort_values_within_row is only allowed for Bytes and Str columns");
  if (Status s = check_column_name(name); !s) return s;
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      const NumericalType numerical_type = *numerical_type_of(type);
      numerical_.mutate_or_create<NumericalColumnWriter>(name, [&](std::optional<NumericalColumnWriter> existing) {
        NumericalColumnWriter w;
        if (existing) {
          w = *existing;
          // Values recorded earlier must still be representable in the forced type; a conflict is
          // treated as a broken precondition, not as a returned error.
          SORBIX_ASSERT(w.compatible_numerical_types.is_type_accepted(numerical_type),
                        "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
        }
        w.compatible_numerical_types = AllowedNumericalTypes::forced(numerical_type);
        return w;
      });
      break;
    }
    case ColumnType::Bytes:
    case ColumnType::Str:
      (type == ColumnType::Bytes ? bytes_ : str_)
          .mutate_or_create<TermColumnWriter>(name, [&](std::optional<TermColumnWriter> existing) {
            TermColumnWriter w = existing ? *existing : new_term_column(false);
            // The last declaration wins, also for rows already recorded, because the flag is only
            // read when the column is serialized.
            w.sort_values_within_row = sort_values_within_row;
            return w;
          });
      break;
    case ColumnType::Bool:
    case ColumnType::IpAddr:
    case ColumnType::DateTime: {
      stacker::ArenaHashMap& map =
          type == ColumnType::Bool ? bool_ : (type == ColumnType::IpAddr ? ip_addr_ : datetime_);
      map.mutate_or_create<ColumnWriter>(
          name, [](std::optional<ColumnWriter> existing) { return existing ? *existing : ColumnWriter{}; });
      break;
    }
  }
  return {};
}

// Returns old row numbers in their new order, looking for a numerical column first and a date
// column second; if neither exists the result is empty. Rows without a value rank as 0. With 4
// rows, 5 in row 1 and -2 in row 3, the result is 3, 0, 2, 1, or reversed 1, 0, 2, 3.
std::vector<RowId> ColumnarWriter::sort_order(ColumnName name, RowId num_rows, bool reversed) const {
  std::optional<ColumnWriter> column;
  if (const auto w = numerical_.get<NumericalColumnWriter>(name)) {
    column = w->column;
  } else if (const auto d = datetime_.get<ColumnWriter>(name)) {
    column = *d;
  }
  if (!column) return {};

  struct Keyed {
    std::int32_t key;
    RowId row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(num_rows);
  std::vector<std::uint8_t> buffer;
  auto ops = column->operation_iterator<NumericalValue>(arena_, std::nullopt, buffer);
  ColumnOperation<NumericalValue> op;
  bool has_current = false;  // a NewDoc whose first value is still to come
  RowId current = 0;
  RowId next_row = 0;
  const std::int32_t zero = total_order_key(0.0f);
  while (ops.next(op)) {
    if (op.is_new_doc()) {
      has_current = true;
      current = op.row;
    } else if (has_current) {
      // Rows skipped since the last value get the zero key here, so keyed holds one entry per row
      // in row order. This relies on the log giving rows in ascending order.
      for (; next_row < current; ++next_row) keyed.push_back({zero, next_row});
      // Narrowing to f32 can make close numbers equal: 16777216 and 16777217 get the same key and
      // then stay in row order.
      keyed.push_back({total_order_key(sort_key(op.value)), current});
      next_row = current + 1;
      // Further values of the same row are passed over until the next NewDoc, so a row with
      // several values is ranked by its first.
      has_current = false;
    }
  }
  // One entry was pushed per row so far, which makes the size of keyed the first row not yet
  // covered.
  for (RowId row = static_cast<RowId>(keyed.size()); row < num_rows; ++row) keyed.push_back({zero, row});
  if (reversed) {
    // The comparison is turned round instead of the result, so rows with equal keys keep ascending
    // row order in both directions.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  } else {
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  }
  std::vector<RowId> order;
  order.reserve(keyed.size());
  for (const Keyed& k : keyed) order.push_back(k.row);
  return order;
}

std::size_t ColumnarWriter::mem_usage() const noexcept {
  std::size_t total = arena_.mem_usage();
  for (const stacker::ArenaHashMap* map : {&numerical_, &datetime_, &bool_, &ip_addr_, &bytes_, &str_}) {
    total += map->mem_usage();
  }
  for (const DictionaryBuilder& d : dictionaries_) total += d.mem_usage();
  return total;
}

}  // namespace sorbix::columnar
