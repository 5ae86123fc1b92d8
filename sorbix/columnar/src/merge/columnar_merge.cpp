// Columnar merge: the merge plan, the type choice and coercion of a group,
// and the merged value streams.

#include "sorbix/columnar/merge/columnar_merge.h"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "sorbix/columnar/compact_space.h"
#include "sorbix/columnar/merge/column_index_merge.h"
#include "sorbix/columnar/merge/dictionary_column_merge.h"
#include "sorbix/columnar/u64_codec.h"
#include "sorbix/columnar/writer/serializer.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

namespace sorbix::columnar {
namespace {

// Grouping key of column types: numbers share one, every other type is its
// own. Values order like the type codes, so (name, category) orders like the
// column keys.
enum class ColumnTypeCategory : std::uint8_t { Numerical = 0, Bytes = 3, Str = 4, Bool = 5, IpAddr = 6, DateTime = 7 };

// For types that are not numerical the type code is cast directly, so the enumerators above must
// keep the same values as the codes.
ColumnTypeCategory category_of(ColumnType type) noexcept {
  if (numerical_type_of(type)) return ColumnTypeCategory::Numerical;
  return static_cast<ColumnTypeCategory>(column_type_code(type));
}

// The columns that merge into one output column. There is one slot per input, left empty where the
// input has no such column; required_type is set only when the caller asked for the column.
struct MergeGroup {
  std::vector<std::optional<DynamicColumnHandle>> slots;
  std::optional<ColumnType> required_type;
};
using MergePlan = std::map<std::pair<std::string, ColumnTypeCategory>, MergeGroup>;

io::Result<MergePlan> group_columns_for_merge(std::span<const ColumnarReader* const> inputs,
                                              std::span<const RequiredColumn> required) {
  MergePlan plan;
  auto group = [&](std::string name, ColumnTypeCategory category) -> MergeGroup& {
    MergeGroup& g = plan[{std::move(name), category}];
    // A group is sized when first touched, so slots can be indexed by input number no matter which
    // input, or requirement, created it.
    if (g.slots.empty()) g.slots.resize(inputs.size());
    return g;
  };
  for (const RequiredColumn& r : required) {
    // Required columns create their group even if no input has them. Asking for one name as both
    // I64 and U64 is a conflict because the two share a group; I64 and Str fall into separate
    // groups and can coexist.
    MergeGroup& g = group(r.name, category_of(r.type));
    if (!g.required_type) {
      g.required_type = r.type;
    } else if (*g.required_type != r.type) {
      return io::invalid_input(std::string(kRequiredColumnConflict));
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SORBIX_ASSIGN_OR_RETURN(auto&& columns, inputs[i]->list_columns());
    for (NamedColumnHandle& c : columns) {
      const ColumnTypeCategory category = category_of(c.handle.column_type());
      // The category comes from the handle before the handle is moved into its slot.
      group(std::move(c.name), category).slots[i] = std::move(c.handle);
    }
  }
  return plan;
}

// The index and the number of stored values of any opened column (term
// ordinals for str and bytes).
std::pair<const ColumnIndex*, std::uint32_t> index_and_count(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::pair<const ColumnIndex*, std::uint32_t> {
        // Columns with term_ords keep their index and values there; all others hold them directly.
        if constexpr (requires { c.term_ords; }) {
          return {&c.term_ords.index, c.term_ords.values->num_vals()};
        } else {
          return {&c.index, c.values->num_vals()};
        }
      },
      column.variant());
}

// True when the column keeps at least one value after the merge.
bool holds_value_after_merge(const DynamicColumn& column, std::size_t input, const MergeRowMapping& mapping) {
  const auto [index, count] = index_and_count(column);
  if (count == 0) return false;
  const auto* shuffled = mapping.as_shuffled();
  // Without an alive set for this input all its rows survive, so any stored value is enough.
  if (!shuffled || !shuffled->alive_bitsets[input]) return true;
  const ReadOnlyBitSet& alive = *shuffled->alive_bitsets[input];
  switch (index->kind()) {
    case ColumnIndex::Kind::Empty: return false;
    // Each row has a value, so one surviving row suffices.
    case ColumnIndex::Kind::Full: return alive.begin() != std::default_sentinel;
    case ColumnIndex::Kind::Optional:
    case ColumnIndex::Kind::Multivalued:
      // Stops at the first surviving row with a value; only an input whose values were all deleted
      // is walked to the end.
      for (auto it = alive.begin(); it != std::default_sentinel; ++it) {
        if (index->has_value(*it)) return true;
      }
      return false;
  }
  return false;
}

using OpenedSlots = std::vector<std::optional<DynamicColumn>>;

// Rows of an opened column (as its index sees them).
std::uint32_t column_rows(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::uint32_t {
        if constexpr (requires { c.term_ords; }) {
          return c.term_ords.num_rows();
        } else {
          return c.num_rows();
        }
      },
      column.variant());
}

// Opens the columns of one group and keeps those that still contribute a value. A column left out
// here no longer influences the merged type: an F64 column whose rows are all deleted does not
// force its integer neighbours to F64.
io::Result<OpenedSlots> open_merge_group(const MergeGroup& group, std::span<const std::uint32_t> row_counts,
                                         const MergeRowMapping& mapping) {
  OpenedSlots slots(group.slots.size());
  for (std::size_t i = 0; i < group.slots.size(); ++i) {
    if (!group.slots[i]) continue;
    SORBIX_ASSIGN_OR_RETURN(auto&& column, group.slots[i]->open_column());
    // The mapping addresses rows of the file; a column of another row count
    // is damage and would be read past its index.
    if (column_rows(column) != row_counts[i]) return io::invalid_data(std::string(kInvalidDataText));
    // An emptied slot does not lose the input's rows. The writers later stand in an empty index
    // with that input's row count.
    if (holds_value_after_merge(column, i, mapping)) slots[i].emplace(std::move(column));
  }
  return slots;
}

template <class T>
std::pair<T, T> bounds(const DynamicColumn& c) {
  // The result of as<T>() is dereferenced unchecked, so T must match the column's actual type.
  const Column<T>& column = *c.as<T>();
  return {column.values->min_value(), column.values->max_value()};
}

// Also called for groups that are not numerical. Those contain a single type, which is returned
// unchanged unless a required type is given.
ColumnType merged_numerical_type(const OpenedSlots& slots, std::optional<ColumnType> required) {
  // A required type wins without looking at the values; whether they can be converted is decided
  // in coerce_group_columns.
  if (required) return *required;
  std::optional<ColumnType> only;
  bool several = false;
  for (const auto& s : slots) {
    if (!s) continue;
    if (only && *only != s->column_type()) several = true;
    if (!only) only = s->column_type();
  }
  // A type shared by all inputs is kept as it is. The I64 default applies only if no slot is
  // filled, and merge_columnar skips such a group unless it has a required type.
  if (!several) return only.value_or(ColumnType::I64);
  // With mixed types, I64 is preferred, then U64, then F64. I64 values 0 to 10 merged with U64
  // values up to 2^63 give U64; if the I64 column also holds -5, neither integer type fits and the
  // result is F64.
  bool fits_i64 = true;
  bool fits_u64 = true;
  for (const auto& s : slots) {
    if (!s) continue;
    switch (s->column_type()) {
      case ColumnType::I64: {
        const auto [lo, hi] = bounds<std::int64_t>(*s);
        if (lo < 0 || hi < 0) fits_u64 = false;
        break;
      }
      case ColumnType::U64: {
        const auto [lo, hi] = bounds<std::uint64_t>(*s);
        // The limit is exclusive, so a U64 column containing 2^63 - 1 itself already rules out
        // I64. The bounds come from the column's stored values, not only from surviving rows.
        if (lo >= static_cast<std::uint64_t>(INT64_MAX) || hi >= static_cast<std::uint64_t>(INT64_MAX)) fits_i64 = false;
        break;
      }
      // A floating-point input rules out both integer types.
      default:
        fits_i64 = false;
        fits_u64 = false;
    }
  }
  return fits_i64 ? ColumnType::I64 : fits_u64 ? ColumnType::U64 : ColumnType::F64;
}

// Brings each filled slot to the chosen type, so that write_column can treat the group as uniform.
// Slots are replaced in place, and the first column that cannot be converted ends the merge with
// an error.
io::Status coerce_group_columns(ColumnType type, OpenedSlots& slots) {
  for (auto& s : slots) {
    if (!s) continue;
    if (const auto numerical = numerical_type_of(type)) {
      auto coerced = s->coerce_numerical(*numerical);
      if (!coerced) return io::invalid_input("");
      s.emplace(std::move(*coerced));
    } else if (s->column_type() != type) {
      return io::invalid_input("Cannot coerce column of type `" + std::string(column_type_name(s->column_type())) +
                               "` to `" + std::string(column_type_name(type)) + "`");
    }
  }
  return {};
}

// The values of the merged column in merged value-row order, re-read from the
// inputs on every walk.
template <class T>
class MergedValues final : public Iterable<T> {
 public:
  // Keeps pointers to the column list and the mapping, so both have to outlive the walks over this
  // object.
  MergedValues(const std::vector<const Column<T>*>& columns, const MergeRowMapping& mapping)
      : columns_(&columns), mapping_(&mapping) {}

  void for_each(FunctionRef<void(T)> fn) const override {
    const auto& columns = *columns_;
    // Stacking keeps all values in input order, so whole inputs can be copied in runs of up to
    // 256: 300 values are read as 256 and then 44.
    if (mapping_->as_stacked()) {
      std::array<T, 256> buffer;
      for (const Column<T>* c : columns) {
        // A null entry is an input without values here. It is skipped, which matches the empty
        // index that write_values_column puts in its place.
        if (!c) continue;
        const std::uint32_t total = c->values->num_vals();
        for (std::uint32_t at = 0; at < total;) {
          const std::uint32_t len = std::min<std::uint32_t>(buffer.size(), total - at);
          c->values->get_range(at, std::span<T>(buffer.data(), len));
          for (std::uint32_t k = 0; k < len; ++k) fn(buffer[k]);
          at += len;
        }
      }
      return;
    }
    for (const RowAddress& a : mapping_->as_shuffled()->row_addrs) {
      const Column<T>* c = columns[a.segment];
      if (!c) continue;
      // The row's range may be empty or hold several values. Emitting whole ranges in row_addrs
      // order keeps the values aligned with the offsets that ShuffledOffsets computes from the
      // same mapping.
      const ValueRowRange range = c->index.value_row_range(a.row);
      for (std::uint32_t v = range.start; v < range.end; ++v) fn(c->values->get_val(v));
    }
  }

 private:
  const std::vector<const Column<T>*>* columns_;
  const MergeRowMapping* mapping_;
};

// Writes the column body as the index, the values and then the index length as a little-endian
// u32. The values follow the same row order as the merged index, so the n-th value belongs to the
// n-th value row.
template <class T>
io::Status write_values_column(const std::vector<const Column<T>*>& columns, std::span<const std::uint32_t> row_counts,
                               const MergeRowMapping& mapping, io::Write& out) {
  std::vector<ColumnIndex> indexes;
  indexes.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Inputs without the column still occupy rows in the output, and these must count as rows
    // without a value.
    indexes.push_back(columns[i] ? columns[i]->index : ColumnIndex::empty(row_counts[i]));
  }
  // The merged index reads indexes lazily while it is serialized, so that vector must stay alive
  // and unchanged until then.
  SORBIX_ASSIGN_OR_RETURN(auto&& merged, merge_column_index(indexes, mapping));
  SORBIX_ASSIGN_OR_RETURN(auto&& index_len, serialize_column_index(merged.source(), out));
  const MergedValues<T> values(columns, mapping);
  io::Status written;
  // Addresses do not go through the u64-based codecs and have their own writer with a header.
  if constexpr (std::is_same_v<T, Ipv6Addr>) {
    written = write_column_values_with_header(values, out);
  } else {
    written = serialize_u64_based_column_values(values, kColumnValuesCodecs, out);
  }
  if (!written) return written;
  return write_u32_le(index_len, out);
}

io::Status write_column(ColumnType type, const OpenedSlots& slots, std::span<const std::uint32_t> row_counts,
                        const MergeRowMapping& mapping, io::Write& out) {
  const std::size_t n = slots.size();
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      std::vector<const TermColumn*> columns(n, nullptr);
      std::vector<ColumnIndex> indexes;
      for (std::size_t i = 0; i < n; ++i) {
        if (slots[i]) {
          // Str and bytes columns are both handled as term columns. An empty as_str() means the
          // slot holds bytes, since a group has only one of the two types.
          columns[i] = slots[i]->as_str() ? static_cast<const TermColumn*>(slots[i]->as_str())
                                          : static_cast<const TermColumn*>(slots[i]->as_bytes());
        }
        indexes.push_back(columns[i] ? columns[i]->term_ords.index : ColumnIndex::empty(row_counts[i]));
      }
      SORBIX_ASSIGN_OR_RETURN(auto&& merged, merge_column_index(indexes, mapping));
      return merge_dictionary_column(merged.source(), columns, mapping, out);
    }
    case ColumnType::IpAddr: {
      std::vector<const Column<Ipv6Addr>*> columns(n, nullptr);
      for (std::size_t i = 0; i < n; ++i) {
        if (slots[i]) columns[i] = slots[i]->as<Ipv6Addr>();
      }
      return write_values_column(columns, row_counts, mapping, out);
    }
    default: {
      // The vector gets its full size here and does not grow, so the pointers taken into its
      // elements below remain valid.
      std::vector<std::optional<Column<std::uint64_t>>> codes(n);
      std::vector<const Column<std::uint64_t>*> columns(n, nullptr);
      for (std::size_t i = 0; i < n; ++i) {
        if (!slots[i]) continue;
        // The remaining types are written as u64 codes. The slots were coerced to one type
        // beforehand, so codes from different inputs share the same encoding.
        codes[i] = slots[i]->into_u64_values();
        if (codes[i]) columns[i] = &*codes[i];
      }
      return write_values_column(columns, row_counts, mapping, out);
    }
  }
}

}  // namespace

std::vector<std::uint32_t> stacked_row_offsets(std::span<const ColumnarReader* const> inputs) {
  std::vector<std::uint32_t> counts;
  // Counts are gathered in input order, because each offset belongs to the input at the same
  // position.
  for (const ColumnarReader* r : inputs) counts.push_back(r->num_rows());
  return stacked_row_offsets(std::span<const std::uint32_t>(counts));
}

io::Status merge_columnar(std::span<const ColumnarReader* const> inputs, std::span<const RequiredColumn> required,
                          const MergeRowMapping& mapping, io::Write& out) {
  std::vector<std::uint32_t> row_counts;
  for (const ColumnarReader* r : inputs) row_counts.push_back(r->num_rows());
  // The mapping is validated against the real row counts before any column is processed, since the
  // merge steps use its segments and rows as indexes.
  if (io::Status s = mapping.validate(row_counts); !s) return s;
  ColumnarSerializer serializer(out);
  SORBIX_ASSIGN_OR_RETURN(auto&& plan, group_columns_for_merge(inputs, required));
  // The map iterates by name and then category, so columns reach the serializer in key order.
  for (const auto& [key, group] : plan) {
    SORBIX_ASSIGN_OR_RETURN(auto&& slots, open_merge_group(group, row_counts, mapping));
    // A group is dropped only if it is not required and no input keeps a value. A required column
    // is written even when all its slots are empty, and then its rows have no value.
    bool absent = !group.required_type;
    for (const auto& s : slots) absent = absent && !s;
    if (absent) continue;
    // The type has to be settled before coercion, and coercion has to finish before the column
    // starts, because the chosen type is part of what start_column receives.
    const ColumnType type = merged_numerical_type(slots, group.required_type);
    if (io::Status s = coerce_group_columns(type, slots); !s) return s;
    ColumnBodyWriter body = serializer.start_column(fst::as_bytes(key.first), type);
    if (io::Status s = write_column(type, slots, row_counts, mapping, body); !s) return s;
    // Each body is finalized before the next column is started on the same serializer.
    if (io::Status s = body.finalize(); !s) return s;
  }
  // Closes the output with the row count of the merged result, which for a shuffled mapping can be
  // smaller than the sum of the inputs.
  return serializer.finalize(mapping.num_rows());
}

}  // namespace sorbix::columnar
