/*
 * Finds the documents whose value in one field lies between two bounds, and gives each match the
 * same score. RangeQuery::weight checks the field's type and picks one of three ways: a column
 * scan for fast numbers, bools and dates, one for fast IP addresses, and a walk over the term
 * dictionary for the rest. Bounds travel as value bytes and become unsigned numbers for the column
 * scans. There scan_range narrows them for each segment and RangeDocSet looks for matching
 * documents window by window.
 */
#include "sorbix/query/range_query.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "query/automaton_weight.h"
#include "query/bitset_doc_set.h"
#include "sorbix/columnar/compact_space.h"
#include "sorbix/common/try.h"
#include "sorbix/fastfield/readers.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/schema/term.h"

namespace sorbix::query {
namespace {

using Bytes = RangeQuery::Bytes;

// Shows the bytes as decimal numbers, for example Included([1, 255]); an open bound has no value
// to read and returns first.
std::string bound_debug(const Bound<Bytes>& bound) {
  if (bound.is_unbounded()) return "Unbounded";
  std::string bytes = "[";
  for (std::size_t i = 0; i < bound.value().size(); ++i) {
    if (i > 0) bytes += ", ";
    bytes += fmt::format("{}", bound.value()[i]);
  }
  bytes += "]";
  return fmt::format("{}({})", bound.kind() == Bound<Bytes>::Kind::Included ? "Included" : "Excluded", bytes);
}

// The term-dictionary path: every term between the bounds, all its documents.
class RangeWeight final : public Weight {
 public:
  RangeWeight(std::string field, Bound<Bytes> lower, Bound<Bytes> upper, std::optional<std::uint64_t> limit)
      : field_(std::move(field)), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    // Sized by the segment's document count. A document that holds several terms of the range sets
    // the same bit repeatedly, so it is returned once, and in document order.
    BitSet docs = BitSet::with_max_value(reader.max_doc());
    SORBIX_ASSIGN_OR_RETURN(auto&& field, reader.schema().get_field(field_));
    SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(field));
    const postings::InvertedIndexReader& index = *inverted;
    auto builder = index.terms().range();
    // An open bound adds no condition, so the walk then starts at the first term or runs to the
    // last.
    switch (lower_.kind()) {
      case Bound<Bytes>::Kind::Included: builder.ge(lower_.value()); break;
      case Bound<Bytes>::Kind::Excluded: builder.gt(lower_.value()); break;
      case Bound<Bytes>::Kind::Unbounded: break;
    }
    switch (upper_.kind()) {
      case Bound<Bytes>::Kind::Included: builder.le(upper_.value()); break;
      case Bound<Bytes>::Kind::Excluded: builder.lt(upper_.value()); break;
      case Bound<Bytes>::Kind::Unbounded: break;
    }
    // Consumes the builder, so both bounds have to be set before this.
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError, auto&& stream, std::move(builder).into_stream());
    SORBIX_TRY(add_docs_of_terms(index, stream, docs, limit_));
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
  }

  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    SORBIX_ASSIGN_OR_RETURN(auto&& s, scorer(reader, 1.0f));
    // seek stops at the first match at or after the document, so any other answer means that this
    // one does not match.
    if ((s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
    return Explanation("RangeQuery", 1.0f);
  }

 private:
  std::string field_;
  Bound<Bytes> lower_;
  Bound<Bytes> upper_;
  std::optional<std::uint64_t> limit_;
};


// The documents of one segment whose column value lies in [start, end],
// scanned in windows of doc ids that grow from 128 to 100,000 documents. T is
// the column's value type: u64 codes, or IP addresses as 16 big-endian bytes.
template <class T>
class RangeDocSet final : public DocSet {
 public:
  RangeDocSet(T start, T end, columnar::Column<T> column)
      : start_(start), end_(end), column_(std::move(column)), num_docs_(column_.num_rows()) {
    loaded_.reserve(32);
    // Loads the first matches at once, so doc() is valid before the first advance.
    fetch_block();
  }

  // Serves the loaded matches first and reads the column again only when they run out.
  DocId advance() override {
    if (cursor_ + 1 < loaded_.size()) return loaded_[++cursor_];
    // Puts the cursor past the end, which makes doc() report TERMINATED if nothing more is
    // fetched.
    cursor_ = loaded_.size();
    if (next_fetch_start_ >= num_docs_) return TERMINATED;
    fetch_block();
    return doc();
  }

  // Skips unread rows without scanning them. A first seek, or a jump of more than 127 documents,
  // sets the window back to 128, so sparse seeks do not pay for large scans. For seek(1000) after
  // the window 0 to 127, the next window covers 1000 to 1127.
  DocId seek(DocId target) override {
    if (!last_seek_ || target - *last_seek_ > 127) fetch_horizon_ = 128;
    // Moves forward only. Matches already loaded lie before the old start, and the loop below
    // steps past those under the target.
    if (target > next_fetch_start_) next_fetch_start_ = target;
    while (doc() < target) advance();
    last_seek_ = target;
    return doc();
  }

  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }
  std::uint32_t size_hint() const override { return 0; }

 private:
  // Returns true when the window reached the end of the column.
  bool fetch_window(std::uint32_t horizon) {
    // Added in 64 bits, since a start near the 32-bit limit plus the window could wrap around.
    std::uint64_t end = static_cast<std::uint64_t>(next_fetch_start_) + horizon;
    bool at_end = false;
    if (end >= num_docs_) {
      end = num_docs_;
      at_end = true;
    }
    const std::optional<DocId> last = loaded_.empty() ? std::nullopt : std::optional<DocId>(loaded_.back());
    column_.rows_for_value_range(start_, end_, next_fetch_start_, static_cast<std::uint32_t>(end), loaded_);
    cursor_ = 0;
    if (last) {
      std::size_t skip = 0;
      while (skip < loaded_.size() && loaded_[skip] == *last) ++skip;
      if (skip > 0) loaded_.erase(loaded_.begin(), loaded_.begin() + static_cast<std::ptrdiff_t>(skip));
    }
    next_fetch_start_ = static_cast<std::uint32_t>(end);
    return at_end;
  }

  void fetch_block() {
    loaded_.clear();
    cursor_ = 0;
    // Goes on until a window holds a match or the column ends. Each empty window doubles the next:
    // 128, 256 and so on to 65,536, then 100,000, where it stays.
    while (loaded_.empty()) {
      if (fetch_window(fetch_horizon_)) break;
      fetch_horizon_ = std::min<std::uint32_t>(2 * fetch_horizon_, 100'000);
    }
  }

  T start_, end_;
  // Has to be declared before num_docs_, whose initializer reads this member after the constructor
  // argument was moved from.
  columnar::Column<T> column_;
  std::uint32_t num_docs_;
  std::vector<DocId> loaded_;
  std::size_t cursor_ = 0;
  // The first row not scanned yet; a seek can push it ahead.
  std::uint32_t next_fetch_start_ = 0;
  std::uint32_t fetch_horizon_ = 128;
  std::optional<DocId> last_seek_;
};

// The bounds cut to the column's own [min, max]: the inclusive range of
// values to scan, or nothing when no value can match. Shared by the u64 and
// the 128-bit fast-field paths, whose codes both order like their values.
template <typename T>
std::optional<std::pair<T, T>> scan_range(const Bound<T>& lower, const Bound<T>& upper, T min, T max) {
  using Kind = typename Bound<T>::Kind;
  T start = min, end = max;
  switch (lower.kind()) {
    case Kind::Included: start = std::max(lower.value(), min); break;
    case Kind::Excluded:
      // Adding 1 to the largest value would wrap to 0 and match everything, while in truth nothing
      // lies above it.
      if (lower.value() == static_cast<T>(~T{0})) return std::nullopt;  // both kinds are unsigned
      start = std::max(T(lower.value() + 1), min);
      break;
    case Kind::Unbounded: break;
  }
  // A given upper bound is not lowered to max, as the column holds nothing beyond that anyway.
  // With a column of 10 to 50, "above 20" gives 21 to 50, and "below 10" gives start 10 and end 9,
  // hence no range.
  switch (upper.kind()) {
    case Kind::Included: end = upper.value(); break;
    case Kind::Excluded:
      // Nothing lies below 0, and subtracting 1 would wrap to the largest value.
      if (upper.value() == 0) return std::nullopt;
      end = upper.value() - 1;
      break;
    case Kind::Unbounded: break;
  }
  if (end < start) return std::nullopt;
  return std::pair<T, T>{start, end};
}

// What the two fast-field weights share: the field and the bounds as column
// codes, and the explanation of a matching document, "Const" with the
// scorer's score.
template <class Code>
class ColumnRangeWeight : public Weight {
 public:
  ColumnRangeWeight(std::string field, Bound<Code> lower, Bound<Code> upper)
      : field_(std::move(field)), lower_(std::move(lower)), upper_(std::move(upper)) {}

  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const final {
    SORBIX_ASSIGN_OR_RETURN(auto&& s, scorer(reader, 1.0f));
    if ((s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
    return Explanation("Const", (s)->score());
  }

 protected:
  std::string field_;
  Bound<Code> lower_;
  Bound<Code> upper_;
};

// The fast-field path for numbers, bools and dates: bounds as the first 8
// value bytes read big-endian, the same order-preserving codes the column
// stores.
class FastFieldRangeWeight final : public ColumnRangeWeight<std::uint64_t> {
 public:
  using ColumnRangeWeight::ColumnRangeWeight;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    SORBIX_ASSIGN_OR_RETURN(auto&& column, reader.fast_fields().column_opt(field_));
    // A segment may have no column for the field; it then has no matches, which is not an error.
    if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    columnar::Column<std::uint64_t>& values = (column)->first;
    // The column's limits must be read before the column is moved into the document set below.
    const auto range = scan_range(lower_, upper_, values.values->min_value(), values.values->max_value());
    if (!range) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    const auto [start, end] = *range;
    return std::unique_ptr<Scorer>(
        std::make_unique<ConstScorer<RangeDocSet<std::uint64_t>>>(RangeDocSet(start, end, std::move(values)), boost));
  }
};

// The fast-field path for IP addresses: bounds and column values as 128-bit
// numbers (the 16 big-endian address bytes).
class IPFastFieldRangeWeight final : public ColumnRangeWeight<sorbix::uint128_t> {
 public:
  using ColumnRangeWeight::ColumnRangeWeight;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    SORBIX_ASSIGN_OR_RETURN(auto&& column, reader.fast_fields().ip_addr_column(field_));
    if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    columnar::Column<columnar::Ipv6Addr>& values = *column;
    // Bounds are compared as numbers and turned back into address bytes for the scan, because the
    // column's value type is the address.
    const auto range = scan_range(lower_, upper_, columnar::ipv6_to_u128(values.values->min_value()),
                                  columnar::ipv6_to_u128(values.values->max_value()));
    if (!range) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    const auto [start, end] = *range;
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<RangeDocSet<columnar::Ipv6Addr>>>(
        RangeDocSet(columnar::u128_to_ipv6(start), columnar::u128_to_ipv6(end), std::move(values)), boost));
  }
};

// The first byte is the most significant: seven zero bytes after a 1 give 2 to the power 56, while
// 0,0,0,0,0,0,1,2 gives 258. Bytes after the eighth are ignored.
std::uint64_t first_eight_be(const Bytes& bytes) {
  SORBIX_ASSERT(bytes.size() >= 8, "a range bound of a fixed-width type holds 8 value bytes");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

// Cuts both bounds to whole seconds before encoding them. Field 0 merely serves to build a term;
// only its value bytes are kept, and the query names its real field itself.
RangeQuery RangeQuery::new_date(std::string field, const Bound<DateTime>& lower, const Bound<DateTime>& upper) {
  auto bytes = [](const DateTime& value) {
    const schema::Term term = schema::Term::from_field_date(schema::Field(0), value.truncate(DateTimePrecision::Seconds));
    const auto view = term.value_bytes();
    return Bytes(view.begin(), view.end());
  };
  return RangeQuery(std::move(field), schema::Type::Date, lower.map(bytes), upper.map(bytes));
}

std::string RangeQuery::debug() const {
  return fmt::format("RangeQuery {{ field: {}, value_type: {}, lower_bound: {}, upper_bound: {}, limit: {} }}",
                     debug_quote(field_), schema::type_name(value_type_), bound_debug(lower_), bound_debug(upper_),
                     limit_ ? fmt::format("Some({})", *limit_) : std::string("None"));
}

// Chooses how to run the query from the schema alone; whether a segment has the column is found
// out later, in scorer.
Result<std::unique_ptr<Weight>> RangeQuery::weight(const EnableScoring& scoring) const {
  const schema::Schema& schema = scoring.schema();
  SORBIX_ASSIGN_OR_RETURN(auto&& field, schema.get_field(field_));
  const schema::Type field_type = schema.get_field_entry(field).field_type().value_type();
  // The bounds were encoded for value_type_, so their bytes would mean something else in a field
  // of another type.
  if (field_type != value_type_) {
    return std::unexpected(SorbixError::schema_error(
        fmt::format("Create a range query of the type {}, when the field given was of type {}",
                    schema::type_name(value_type_), schema::type_name(field_type))));
  }
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  const bool fast_number = field_type == schema::Type::U64 || field_type == schema::Type::I64 ||
                           field_type == schema::Type::F64 || field_type == schema::Type::Bool ||
                           field_type == schema::Type::Date;
  if (entry.is_fast() && field_type == schema::Type::IpAddr) {
    // The term-dictionary path would find no terms in a field that is only
    // fast; the column holds the addresses.
    bool sixteen = true;
    // The conversion cannot return an error from inside map, so it notes a wrong length in
    // `sixteen`. That flag is meaningful only after both bounds were converted, and the 0 returned
    // in that case is never used.
    auto address = [&](const Bytes& bytes) {
      if (bytes.size() != 16) {
        sixteen = false;
        return sorbix::uint128_t{0};
      }
      sorbix::uint128_t value = 0;
      for (const std::uint8_t b : bytes) value = (value << 8) | b;
      return value;
    };
    auto lower = lower_.map(address);
    auto upper = upper_.map(address);
    if (!sixteen) {
      return std::unexpected(
          SorbixError::invalid_argument("an IP address range bound must hold the 16 bytes of an IPv6 address"));
    }
    return std::unique_ptr<Weight>(
        std::make_unique<IPFastFieldRangeWeight>(field_, std::move(lower), std::move(upper)));
  }
  // Text, facets and bytes stay on the term dictionary even when the field is fast, as their
  // values are not fixed 8-byte codes.
  if (entry.is_fast() && fast_number) {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(field_, lower_.map(first_eight_be),
                                                                          upper_.map(first_eight_be)));
  }
  // The only path that takes the limit; the column scans run without one.
  return std::unique_ptr<Weight>(std::make_unique<RangeWeight>(field_, lower_, upper_, limit_));
}

}  // namespace sorbix::query
