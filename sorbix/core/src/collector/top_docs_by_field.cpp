/*
 * Ranks matching documents by a fast field's value instead of by score. Each segment turns values
 * into u64 keys where greater is better in either order, and keeps its best; the merge ranks those
 * keys across segments, then decodes them to signed values. Both steps must run with the same
 * order, since decoding undoes the encoding that order chose.
 */
#include <limits>

#include <fmt/format.h>

#include "collector/top_n_buffer.h"
#include "sorbix/collector/top_docs.h"
#include "sorbix/columnar/column.h"
#include "sorbix/common/try.h"
#include "sorbix/fastfield/readers.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::collector {

Result<KeyedHits> TopDocsByField::collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                                  const SegmentReader& reader) const {
  const schema::Schema& schema = reader.schema();
  SORBIX_ASSIGN_OR_RETURN(auto&& field, schema.get_field(field_name_));
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  if (!entry.is_fast()) {
    return std::unexpected(SorbixError::schema_error(fmt::format("Field {} is not a fast field.", debug_quote(field_name_))));
  }
  const schema::Type actual = entry.field_type().value_type();
  if (actual != value_type_) {
    return std::unexpected(SorbixError::schema_error(fmt::format(
        "Field {} is of type {}!={}", debug_quote(field_name_), schema::type_name(value_type_), schema::type_name(actual))));
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& column, reader.fast_fields().column_opt(field_name_));
  if (!column.has_value()) {
    return std::unexpected(SorbixError::schema_error(fmt::format("Fast field not available: '{}'", field_name_)));
  }
  // Documents without a value get key 0, the worst, in both orders.
  const bool desc = order_ == Order::Desc;
  const columnar::FirstValueOrDefaultColumn<std::uint64_t> values(
      std::move((column)->first), desc ? 0 : std::numeric_limits<std::uint64_t>::max());

  // Room for the offset too: which hits to skip is known only after the segments are merged.
  TopNBuffer<std::uint64_t, DocId> buffer(top_docs_.limit() + top_docs_.offset());
  const AliveBitSet* alive = reader.alive_bitset();
  SORBIX_TRY(weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
for (const DocId doc : docs) {
// Deleted documents must go before the push, or they would take places from live ones.
if (alive != nullptr && !alive->is_alive(doc)) continue;
const std::uint64_t value = values.get_val(doc);
// The buffer ranks greater keys first, so ascending order complements the value: 3 beats 7 because
// ~3 > ~7.
buffer.push(desc ? value : ~value, doc);
}
}));
  KeyedHits out;
  for (const auto& item : std::move(buffer).into_sorted()) out.emplace_back(item.key, DocAddress{segment_ord, item.doc});
  return out;
}

Result<FieldHits> TopDocsByField::merge_fruits(std::vector<KeyedHits> fruits) const {
  TopNBuffer<std::uint64_t, DocAddress> buffer(top_docs_.limit() + top_docs_.offset());
  for (const auto& fruit : fruits) {
    for (const auto& [key, address] : fruit) buffer.push(key, address);
  }
  // Desc flips the key's top bit back, Asc every bit but the top one: the
  // column's signed code either way.
  const std::uint64_t mask =
      static_cast<std::uint64_t>(order_ == Order::Desc ? 1 : 0) + static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  FieldHits out;
  const auto items = std::move(buffer).into_sorted();
  // Leaves the result empty when the segments together hold no more than offset hits.
  for (std::size_t i = top_docs_.offset(); i < items.size(); ++i) {
    // For the code 2^63 + 5 the key is the same in Desc and 2^63 - 6 in Asc; both decode to 5. Key
    // 0, a document without a value, becomes the smallest int64 in Desc and the largest in Asc.
    out.emplace_back(static_cast<std::int64_t>(items[i].key ^ mask), items[i].doc);
  }
  return out;
}

}  // namespace sorbix::collector
