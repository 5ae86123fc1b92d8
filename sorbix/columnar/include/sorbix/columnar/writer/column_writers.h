#pragma once
// The record heading each column's operation log while a segment is built.
// It remembers the last row that received a value and infers the column's
// cardinality as values arrive; the numerical kind also infers the narrowest
// numerical type that holds every value, unless the schema forced one.
//
// These records are stored by value in the columnar writer's arena hash maps
// (trivially copyable, read and written back on every record); the log bytes
// live in the writer's shared arena.
//
// Callers give rows in non-decreasing order with all values of a row before
// the next row; a row below the last one counts as another value of the
// last row.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "sorbix/columnar/column_type.h"
#include "sorbix/columnar/writer/column_operation.h"
#include "sorbix/stacker/arena_hashmap.h"
#include "sorbix/stacker/expull.h"
#include "sorbix/stacker/memory_arena.h"

namespace sorbix::columnar {

using stacker::MemoryArena;

struct ColumnWriter {
  std::uint32_t has_last_row = 0;  // a presence flag, then the row
  RowId last_row = 0;
  stacker::ExpUnrolledLinkedList values;
  Cardinality cardinality = Cardinality::Full;

  template <class V>
  void record(RowId row, const V& value, MemoryArena& arena) {
    const std::uint64_t expected = has_last_row ? std::uint64_t{last_row} + 1 : 0;
    // NewDoc and the value go to the log in one append.
    std::uint8_t buf[2 * kMaxOperationLen + 8];
    std::size_t len = 0;
    if (row >= expected) [[likely]] {
      if (row > expected) cardinality = std::max(cardinality, Cardinality::Optional);
      has_last_row = 1;
      last_row = row;
      len = put_new_doc(row, buf);
    } else {
      cardinality = Cardinality::Multivalued;
    }
    len += put_value(value, buf + len);
    values.write({buf, len}, arena);
  }

  // The cardinality to write for a segment of num_rows rows: rows without
  // a value at the end make a Full column Optional.
  Cardinality get_cardinality(RowId num_rows) const noexcept {
    const std::uint64_t covered = has_last_row ? std::uint64_t{last_row} + 1 : 0;
    if (covered < num_rows) return std::max(cardinality, Cardinality::Optional);
    return cardinality;
  }

  // The column's operations in row order, decoded from buffer, which is
  // cleared and refilled (callers reuse one buffer across columns). With an
  // old-to-new mapping the rows are renumbered and the operations put in the
  // new row order; every old row of the log must lie inside the mapping.
  template <class V>
  ColumnOperationReader<V> operation_iterator(const MemoryArena& arena, std::optional<std::span<const RowId>> old_to_new,
                                              std::vector<std::uint8_t>& buffer) const {
    buffer.clear();
    values.read_to_end(arena, buffer);
    if (old_to_new) remap_operations<V>(*old_to_new, buffer);
    return ColumnOperationReader<V>(buffer);
  }

 private:
  template <class V>
  static void remap_operations(std::span<const RowId> old_to_new, std::vector<std::uint8_t>& buffer) {
    struct Entry {
      RowId row;
      ColumnOperation<V> op;
    };
    std::vector<Entry> entries;
    ColumnOperationReader<V> reader(buffer);
    ColumnOperation<V> op;
    RowId current = 0;
    while (reader.next(op)) {
      if (op.is_new_doc()) {
        SORBIX_ASSERT(op.row < old_to_new.size(), "assertion failed: old row inside the row mapping");
        op.row = old_to_new[op.row];
        SORBIX_ASSERT(op.row < old_to_new.size(), "assertion failed: new row inside the row mapping");
        current = op.row;
      }
      entries.push_back({current, op});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.row < b.row; });
    buffer.clear();
    for (const Entry& e : entries) {
      const EncodedOperation enc = encode_operation(e.op);
      buffer.insert(buffer.end(), enc.bytes, enc.bytes + enc.len);
    }
  }
};
static_assert(std::is_trivially_copyable_v<ColumnWriter>);

// Which numerical types can still hold every value of a column: a free
// column starts accepting I64 and U64 and narrows as values arrive; a forced
// column takes only its own type.
class AllowedNumericalTypes {
 public:
  constexpr AllowedNumericalTypes() noexcept = default;
  static constexpr AllowedNumericalTypes forced(NumericalType type) noexcept {
    AllowedNumericalTypes t;
    t.tag_ = kForced;
    t.arg_ = static_cast<std::uint8_t>(type);
    return t;
  }

  bool is_forced() const noexcept { return tag_ == kForced; }
  std::optional<NumericalType> forced_type() const noexcept {
    if (!is_forced()) return std::nullopt;
    return static_cast<NumericalType>(arg_);
  }
  bool fits_i64() const noexcept { return !is_forced() && tag_ == 1; }
  bool fits_u64() const noexcept { return !is_forced() && arg_ == 1; }

  // Whether the schema may still fix the column to this type.
  bool is_type_accepted(NumericalType type) const noexcept {
    if (is_forced()) return *forced_type() == type;
    switch (type) {
      case NumericalType::I64: return fits_i64();
      case NumericalType::U64: return fits_u64();
      case NumericalType::F64: return true;
    }
    return false;
  }

  // Narrows a free column to hold value; a forced one is unchanged (callers
  // check the forced type first).
  void record_numerical_type(const NumericalValue& value) noexcept {
    if (is_forced()) return;
    switch (value.type()) {
      case NumericalType::I64:
        if (value.as_i64() < 0) arg_ = 0;
        break;
      case NumericalType::U64:
        if (value.as_u64() >= static_cast<std::uint64_t>(INT64_MAX)) tag_ = 0;
        break;
      case NumericalType::F64:
        tag_ = 0;
        arg_ = 0;
        break;
    }
  }

  // The type the column is written as: the forced one, else I64, U64, F64
  // in that order of preference.
  NumericalType to_numerical_type() const noexcept {
    if (is_forced()) return *forced_type();
    if (fits_i64()) return NumericalType::I64;
    if (fits_u64()) return NumericalType::U64;
    return NumericalType::F64;
  }

 private:
  static constexpr std::uint8_t kForced = 2;
  std::uint8_t tag_ = 1;  // the i64 flag, or kForced
  std::uint8_t arg_ = 1;  // the u64 flag, or the forced type code
};

struct NumericalColumnWriter {
  ColumnWriter column;
  AllowedNumericalTypes compatible_numerical_types;

  // False, and nothing recorded, when the column is forced to another type.
  bool record(RowId row, const NumericalValue& value, MemoryArena& arena) {
    if (const auto forced = compatible_numerical_types.forced_type()) {
      if (*forced != value.type()) [[unlikely]] return false;
    } else {
      compatible_numerical_types.record_numerical_type(value);
    }
    column.record(row, value, arena);
    return true;
  }
};
static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);

// The terms of one bytes or str column: term bytes to unordered term ids,
// handed out in order of first appearance. Terms up to 65,535 bytes are keys
// of an arena hash map over the writer's shared arena; longer terms, which
// that map would cut to 65,535 bytes and so confuse, are kept whole in a
// side table of their own.
class DictionaryBuilder {
 public:
  std::uint32_t get_or_allocate_id(std::span<const std::uint8_t> term, MemoryArena& arena) {
    if (term.size() > stacker::kMaxKeyLen) [[unlikely]] return long_term_id(term);
    const std::uint32_t next = num_terms_;
    const std::uint32_t id =
        map_.mutate_or_create<std::uint32_t>(term, arena, [next](std::optional<std::uint32_t> v) { return v ? *v : next; });
    if (id == next) ++num_terms_;
    return id;
  }

  std::uint32_t num_terms() const noexcept { return num_terms_; }

  // Every (term, unordered id), in no particular order. The terms are views
  // into the arena or this builder and live as long as both.
  void terms(const MemoryArena& arena, std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>>& out) const;

  std::size_t num_buckets() const noexcept { return map_.num_buckets(); }
  // The table's buckets plus the bytes of the long terms.
  std::size_t mem_usage() const noexcept { return map_.mem_usage() + long_terms_bytes_; }

 private:
  std::uint32_t long_term_id(std::span<const std::uint8_t> term);

  stacker::SharedArenaHashMap map_;
  std::unordered_map<std::string, std::uint32_t> long_terms_;
  std::size_t long_terms_bytes_ = 0;
  std::uint32_t num_terms_ = 0;
};

struct TermColumnWriter {
  ColumnWriter column;
  std::uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;

  void record_bytes(RowId row, std::span<const std::uint8_t> term, std::vector<DictionaryBuilder>& dictionaries,
                    MemoryArena& arena) {
    const std::uint32_t id = dictionaries[dictionary_id].get_or_allocate_id(term, arena);
    column.record(row, id, arena);
  }
};
static_assert(std::is_trivially_copyable_v<TermColumnWriter>);

}  // namespace sorbix::columnar
