/*
 * Builds one index segment from a stream of documents and writes it out. for_segment sizes the
 * term table from the memory budget, opens the serializer and resolves one analyzer per text
 * field; add_document then checks a document and passes it to the fast fields, the postings with
 * their field norms, and the store, all under the doc id max_doc_. Recording dereferences values
 * without testing them, so it depends on validate_document having passed first. finalize works out
 * an optional sort order, applies it to every part and returns the opstamps in final doc order.
 * The postings memory of a finalized writer is kept per thread and handed to the next writer
 * there.
 */
#include "indexer/segment_writer.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/store/store_reader.h"
#include "sorbix/tokenizer/pre_tokenized.h"
#include "tokenizer/tokenizers.h"

namespace sorbix::indexer {

using schema::Field;
using schema::FieldType;
using schema::OwnedValue;
using Kind = OwnedValue::Kind;

namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::segment_writer";

// Names the type the field wants, not the kind of value that was supplied.
SorbixError expected_error(const schema::FieldEntry& entry) {
  return SorbixError::schema_error(fmt::format("Expected a {} for field {}",
                                               schema::type_name(entry.field_type().value_type()),
                                               debug_quote(entry.name())));
}

std::string_view value_kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "Null";
    case Kind::Str: return "Str";
    case Kind::PreTokStr: return "PreTokStr";
    case Kind::U64: return "U64";
    case Kind::I64: return "I64";
    case Kind::F64: return "F64";
    case Kind::Bool: return "Bool";
    case Kind::Date: return "Date";
    case Kind::Facet: return "Facet";
    case Kind::Bytes: return "Bytes";
    case Kind::Array: return "Array";
    case Kind::Object: return "Object";
    case Kind::IpAddr: return "IpAddr";
  }
  // Reached only if kind holds a value outside the enumerators above; the switch has no default.
  return "?";
}

// The leaves a JSON field indexes, and the nesting bound. `depth` is the
// number of containers above this value below the top-level object.
Status check_json_value(const OwnedValue& value, std::size_t depth, const schema::FieldEntry& entry) {
  // Scalars pass at any depth, since only containers are measured against the bound. Pre-tokenized
  // text, facets, bytes and IP addresses fall to the default and are refused, which is why
  // index_json_value can ignore them.
  switch (value.kind()) {
    case Kind::Null:
    case Kind::Str:
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
    case Kind::Bool:
    case Kind::Date:
      return {};
    case Kind::Array:
    case Kind::Object:
      // Tested before descending, so this recursion is bounded, and so is the one in
      // index_json_value that later walks the same value. With a bound of 2, the object {"a":
      // {"b": {"c": {}}}} is refused at c: a sits at depth 0, b at 1 and c at 2.
      if (depth >= kMaxJsonNesting) {
        return std::unexpected(SorbixError::schema_error(fmt::format(
            "The value of JSON field {} is nested deeper than {} levels", debug_quote(entry.name()), kMaxJsonNesting)));
      }
      // The kind is Array or Object here, so a null as_array() means as_object() is set.
      if (const auto* array = value.as_array()) {
        for (const OwnedValue& element : *array) {
          if (auto s = check_json_value(element, depth + 1, entry); !s) return s;
        }
      } else {
        for (const auto& [key, child] : *value.as_object()) {
          if (auto s = check_json_value(child, depth + 1, entry); !s) return s;
        }
      }
      return {};
    default:
      return std::unexpected(SorbixError::schema_error(fmt::format(
          "A {} value cannot be indexed inside JSON field {}", value_kind_name(value.kind()), debug_quote(entry.name()))));
  }
}

// The match is exact, with no numeric conversion: an I64 value does not fit a U64 field even when
// it is positive, and Null fits only a text field. index_document dereferences accessors such as
// as_u64() on the strength of this.
bool value_fits(FieldType::Kind field, Kind value) noexcept {
  switch (field) {
    case FieldType::Kind::U64: return value == Kind::U64;
    case FieldType::Kind::I64: return value == Kind::I64;
    case FieldType::Kind::F64: return value == Kind::F64;
    case FieldType::Kind::Bool: return value == Kind::Bool;
    case FieldType::Kind::Date: return value == Kind::Date;
    case FieldType::Kind::Facet: return value == Kind::Facet;
    case FieldType::Kind::Bytes: return value == Kind::Bytes;
    case FieldType::Kind::IpAddr: return value == Kind::IpAddr;
    case FieldType::Kind::JsonObject: return value == Kind::Object;
    case FieldType::Kind::Str: return true;  // other kinds are skipped
  }
  return false;
}

// Most significant byte first, so comparing the bytes of two terms gives the same order as
// comparing the numbers: 258 becomes 00 00 01 02.
void append_u32_be(schema::Term& term, std::uint32_t v) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  term.append_bytes(bytes);
}

// Gives every numeric JSON leaf a value part of exactly eight bytes.
void append_u64_be(schema::Term& term, std::uint64_t v) {
  std::uint8_t bytes[8];
  schema::store_u64_be(bytes, v);
  term.append_bytes(bytes);
}

SorbixError broken_error() {
  return SorbixError::internal_error("the segment writer failed to store a document and cannot go on");
}

}  // namespace

// Returns the base-2 logarithm of the bucket count, between 10 and 19. A budget below
// kMinMemoryBudget is an error rather than being rounded up.
Result<std::size_t> compute_initial_table_size(std::uint64_t memory_budget_in_bytes) {
  if (memory_budget_in_bytes < kMinMemoryBudget) {
    return std::unexpected(SorbixError::invalid_argument(
        fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or lower the number of threads.",
                    memory_budget_in_bytes)));
  }
  // A third of the budget goes to the table at eight bytes a bucket, and k grows while the next
  // size still stays under that share. For a share of 1,000,000 bytes the result is 16: 8 << 16 is
  // 524,288, while 8 << 17 is 1,048,576 and too large.
  const std::uint64_t table_budget = memory_budget_in_bytes / 3;
  std::size_t k = 10;
  while (k < 19 && (std::uint64_t{8} << (k + 1)) < table_budget) ++k;
  return k;
}

// The expected document count can only shrink the table that the budget allows, never enlarge it,
// so a small segment does not pay for clearing a large table.
Result<std::size_t> compute_initial_table_size(std::uint64_t memory_budget_in_bytes,
                                               std::optional<std::size_t> expected_docs) {
  SORBIX_ASSIGN_OR_RETURN(auto&& k, compute_initial_table_size(memory_budget_in_bytes));
  if (!expected_docs) return k;
  // A count of 0 is treated as 1, which keeps wanted - 1 below from wrapping around.
  const std::size_t wanted = std::max<std::size_t>(*expected_docs, 1) * kTableBucketsPerDocument;
  // The bit width of wanted - 1 is the logarithm rounded up to a power of two: 3000 buckets give
  // 12, that is 4096, and exactly 4096 also gives 12. The floor of 10 matches the smallest size
  // the budget alone can yield.
  const std::size_t bits = std::max<std::size_t>(10, std::bit_width(wanted - 1));
  return std::min<std::size_t>(k, bits);
}

// Reads the document without changing anything, so a caller can refuse it before any of it is
// recorded. An empty document passes.
Status validate_document(const schema::Schema& schema, const schema::Document& document) {
  for (const schema::FieldValue& fv : document) {
    const std::uint32_t f = fv.field.field_id();
    // The id has to be in range before it is used to look up the field entry.
    if (f >= schema.num_fields()) {
      return std::unexpected(
          SorbixError::schema_error(fmt::format("The document holds field {}, which the schema does not have", f)));
    }
    const schema::FieldEntry& entry = schema.get_field_entry(fv.field);
    // Values of fields that are not indexed are not checked against the field type here, as
    // index_document skips those fields as well.
    if (!entry.is_indexed()) continue;
    const FieldType::Kind kind = entry.field_type().kind();
    if (!value_fits(kind, fv.value.kind())) return std::unexpected(expected_error(entry));
    if (kind == FieldType::Kind::JsonObject) {
      for (const auto& [key, child] : *fv.value.as_object()) {
        // Depth starts at 0 for the direct children of the top-level object, which itself does not
        // count as a level.
        if (auto s = check_json_value(child, 0, entry); !s) return s;
      }
    }
  }
  return {};
}

// The analyzer of each text or JSON field with indexing options; the facet
// tokenizer for facet fields.
struct SegmentWriter::Analyzers {
  // Indexed by field id. for_segment adds one entry per schema field in schema order, empty where
  // there is no text indexing, so the positions line up with the ids.
  std::vector<std::optional<tokenizer::TextAnalyzer>> per_field;
  // One tokenizer serves all facet fields, as they have no analyzer setting of their own.
  tokenizer::FacetTokenizer facet;
  // (field id, value) pairs of the current document, reused.
  std::vector<std::pair<std::uint32_t, const OwnedValue*>> values;
  // Token positions by JSON path id, for one field of one document. index_document clears the list
  // before each JSON field, because path ids come from the path text alone and two fields can
  // share one.
  std::vector<std::pair<std::uint32_t, postings::IndexingPosition>> json_positions;
};

// The fast-field writer built here never records a value; it exists for its check_document. It is
// set up from the same schema and tokenizer sources as in for_segment.
Result<DocumentValidator> DocumentValidator::for_index(const Index& index) {
  SORBIX_ASSIGN_OR_RETURN(auto&& fast,
      fastfield::FastFieldsWriter::from_schema(index.schema(), index.fast_field_tokenizer()));
  return DocumentValidator(index.schema(), std::move(fast));
}

// Runs the two checks add_document makes, in the same order, so a document can be tested without a
// segment writer. The schema check goes first because it rejects field ids that are out of range.
Status DocumentValidator::check(const schema::Document& document) const {
  if (auto s = validate_document(schema_, document); !s) return s;
  return fast_fields_.check_document(document);
}

// Members are initialized in their declaration order, so schema_ must be declared before the
// postings and field norm writers built from it, and before serializer_, which moves from the
// argument that schema_ reads. ctx_ is not set up here; for_segment supplies it.
SegmentWriter::SegmentWriter(SegmentSerializer serializer, fastfield::FastFieldsWriter fast_fields)
    : schema_(serializer.segment().schema()),
      postings_writers_(postings::PerFieldPostingsWriter::for_schema(schema_)),
      fieldnorms_writer_(fieldnorm::FieldNormsWriter::for_schema(schema_)),
      serializer_(std::move(serializer)),
      fast_fields_(std::move(fast_fields)),
      analyzers_(std::make_unique<Analyzers>()),
      term_buffer_(schema::Term::with_capacity(16)) {
  // Spares the first thousand documents repeated regrowth; it is not a limit.
  doc_opstamps_.reserve(1000);
}

namespace {

// The arena and term table of the last segment this thread finalized, kept
// for its next one: an indexing worker writes segment after segment, and
// fresh memory for each would be faulted in (and zeroed by the kernel) page
// by page every time. A reused context starts from one arena page and the
// budget's table size, like a fresh one, so segments split where they
// would. Released when the thread ends.
thread_local std::unique_ptr<postings::IndexingContext> spare_context;

}  // namespace

// Affects the calling thread only, since the spare context is thread-local. Each indexing thread
// has to make the call for itself.
void SegmentWriter::release_kept_memory() noexcept {
  spare_context.reset();
  postings::release_kept_term_records();
}
// Looks at the calling thread's spare context alone, not at the kept term records.
bool SegmentWriter::keeps_memory() noexcept { return spare_context != nullptr; }

// The move operations and the destructor are defined here because Analyzers is complete only in
// this source file, and destroying the unique_ptr that holds it needs the complete type.
SegmentWriter::SegmentWriter(SegmentWriter&&) noexcept = default;
SegmentWriter& SegmentWriter::operator=(SegmentWriter&&) noexcept = default;
SegmentWriter::~SegmentWriter() = default;

// Settles the table size first, so a budget that is too small fails before the serializer is
// created. On any error the thread's spare context stays where it is, as it is taken only after
// the last step that can return one.
Result<SegmentWriter> SegmentWriter::for_segment(std::uint64_t memory_budget_in_bytes, index::Segment segment,
                                                 std::optional<std::size_t> expected_docs) {
  SORBIX_ASSIGN_OR_RETURN(auto&& table_size, compute_initial_table_size(memory_budget_in_bytes, expected_docs));
  // Must come before the serializer is made, because the segment it reads from is moved away
  // there.
  SORBIX_ASSIGN_OR_RETURN(auto&& fast,
      fastfield::FastFieldsWriter::from_schema(segment.schema(), segment.index().fast_field_tokenizer()));
  SORBIX_ASSIGN_OR_RETURN(auto&& serializer, SegmentSerializer::for_segment(std::move(segment), false));
  SegmentWriter w(std::move(serializer), std::move(fast));
  const tokenizer::TokenizerManager& tokenizers = w.segment().index().tokenizers();
  for (const schema::FieldEntry& entry : w.schema_.fields()) {
    const FieldType& type = entry.field_type();
    const schema::TextFieldIndexing* indexing = nullptr;
    if (const auto* text = type.text_options(); text != nullptr && text->indexing) indexing = &*text->indexing;
    if (const auto* json = type.json_object_options(); json != nullptr && json->indexing) indexing = &*json->indexing;
    // The empty entry is still needed: leaving it out would shift the analyzers of all later
    // fields to wrong ids.
    if (indexing == nullptr) {
      w.analyzers_->per_field.emplace_back();
      continue;
    }
    auto analyzer = tokenizers.get(indexing->tokenizer);
    if (!analyzer) {
      return std::unexpected(SorbixError::schema_error(fmt::format("Error getting tokenizer for field: {}", entry.name())));
    }
    w.analyzers_->per_field.emplace_back(std::move(*analyzer));
  }
  // Leaves the spare slot null, so a second writer opened on this thread while the first is still
  // in use gets its own context instead of sharing this one.
  w.ctx_ = std::exchange(spare_context, nullptr);
  if (w.ctx_) {
    // All three parts must be emptied together: the term table and the path ids describe the
    // previous segment, whose arena contents are gone after the reset.
    w.ctx_->arena.reset();
    w.ctx_->term_index.reset(std::size_t{1} << table_size);
    w.ctx_->path_to_unordered_id.clear();
  } else {
    w.ctx_ = std::make_unique<postings::IndexingContext>(postings::IndexingContext{
        stacker::MemoryArena(), stacker::SharedArenaHashMap::with_capacity(std::size_t{1} << table_size), {}});
  }
  return w;
}

// Both checks finish before anything is recorded, so a refused document leaves the segment
// unchanged and the writer usable. A store failure comes too late for that and breaks the writer
// for good.
Status SegmentWriter::add_document(AddOperation operation) {
  if (broken_) return std::unexpected(broken_error());
  // Has to precede the fast-field check and all recording, which use the field ids of the
  // document.
  if (auto ok = validate_document(schema_, operation.document); !ok) return ok;
  if (auto ok = fast_fields_.check_document(operation.document); !ok) return ok;
  SORBIX_ASSERT(ctx_ != nullptr, "a segment writer used after finalize");
  const DocId doc = max_doc_;
  for (const schema::FieldValue& fv : operation.document) {
    // Checked above: recording cannot fail.
    auto recorded = fast_fields_.add_doc_value(doc, fv.field, fv.value);
    SORBIX_ASSERT(recorded.has_value(), "a fast-field value refused after its document was checked");
  }
  // Called once per document, even if it held no fast-field value, so that the document count
  // handed to the columnar serializer in finalize keeps pace with max_doc_.
  fast_fields_.end_document();
  // Runs while max_doc_ still holds this document's id; the increment comes at the very end.
  index_document(operation.document);
  // The document's terms are recorded under doc id max_doc: a store that
  // cannot take it leaves the segment inconsistent, so the writer refuses
  // everything from here on and its segment is abandoned.
  store::StoreWriter& store = serializer_.store_writer();
  auto stored = store.store(operation.document, schema_);
  // A failed flush is treated like a failed store: both set broken_ below.
  if (stored) stored = store.flush_if_full();
  if (!stored) {
    broken_ = true;
    return std::unexpected(SorbixError::io(std::move(stored.error())));
  }
  // The opstamp's index is the doc id, so this push and the increment belong together and happen
  // only on success.
  doc_opstamps_.push_back(operation.opstamp);
  ++max_doc_;
  return {};
}

// Brings the values of each field together and handles one field at a time, so that positions and
// the field norm cover all values a document has for that field.
void SegmentWriter::index_document(const schema::Document& document) {
  const DocId doc = max_doc_;
  current_doc_ = doc;
  auto& values = analyzers_->values;
  values.clear();
  // The pointers refer into the caller's document and are valid only during this call; the vector
  // is kept for its capacity.
  for (const schema::FieldValue& fv : document) values.emplace_back(fv.field.field_id(), &fv.value);
  // Documents usually come in field order already; stable_sort would still
  // allocate its buffer.
  const auto by_field = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (values.size() >= 2 && !std::is_sorted(values.begin(), values.end(), by_field)) {
    // Stability matters: the values of one field must stay in document order, since text positions
    // run on from one value to the next. Field ids 2, 0, 2 become 0, 2, 2 with the two values of
    // field 2 in their old order.
    std::stable_sort(values.begin(), values.end(), by_field);
  }
  postings::IndexingContext& ctx = *ctx_;
  for (std::size_t start = 0; start < values.size();) {
    const std::uint32_t f = values[start].first;
    // The values from start up to, but not including, end all belong to field f.
    std::size_t end = start + 1;
    while (end < values.size() && values[end].first == f) ++end;
    const Field field(f);
    const schema::FieldEntry& entry = schema_.get_field_entry(field);
    if (!entry.is_indexed()) {
      start = end;
      continue;
    }
    const FieldType& type = entry.field_type();
    postings::PostingsWriter& writer = postings_writers_.get_for_field(field);
    // Writes the part of the term shared by all values of this field; the cases below fill in only
    // the value.
    term_buffer_.clear_with_field_and_type(type.value_type(), field);
    // Reads term_buffer_ at the moment of the call, so the term must be complete before this is
    // invoked.
    const auto subscribe = [&] { writer.subscribe(doc, 0, term_buffer_.serialized_term(), ctx); };
    const auto count = static_cast<std::uint32_t>(end - start);
    // Stays empty for facet and JSON fields, for which no field norm is recorded below.
    std::optional<std::uint32_t> fieldnorm;
    // Fields of single-term values: each value becomes one term at position
    // 0, written into term_buffer_ by set_term, and the field norm counts
    // the values.
    const auto index_values = [&](const auto& set_term) {
      for (std::size_t i = start; i < end; ++i) {
        set_term(*values[i].second);
        subscribe();
      }
      fieldnorm = count;
    };
    switch (type.kind()) {
      case FieldType::Kind::U64:
        index_values([&](const OwnedValue& v) { term_buffer_.set_u64(*v.as_u64()); });
        break;
      case FieldType::Kind::I64:
        index_values([&](const OwnedValue& v) { term_buffer_.set_i64(*v.as_i64()); });
        break;
      case FieldType::Kind::F64:
        index_values([&](const OwnedValue& v) { term_buffer_.set_f64(*v.as_f64()); });
        break;
      case FieldType::Kind::Bool:
        index_values([&](const OwnedValue& v) { term_buffer_.set_bool(*v.as_bool()); });
        break;
      case FieldType::Kind::Date:
        index_values([&](const OwnedValue& v) { term_buffer_.set_date(*v.as_date()); });
        break;
      case FieldType::Kind::Bytes:
        index_values([&](const OwnedValue& v) { term_buffer_.set_bytes(*v.as_bytes()); });
        break;
      case FieldType::Kind::IpAddr:
        index_values([&](const OwnedValue& v) { term_buffer_.set_ip_addr(*v.as_ip_addr()); });
        break;
      case FieldType::Kind::Facet:
        for (std::size_t i = start; i < end; ++i) {
          // A new position for each facet, unlike text fields, so the values do not run on from
          // one another.
          postings::IndexingPosition position;
          auto stream = analyzers_->facet.token_stream(values[i].second->as_facet()->encoded_str());
          writer.index_text(doc, stream, term_buffer_, ctx, position);
        }
        break;
      case FieldType::Kind::Str: {
        // Shared by all values of the field, so a later value continues from the state the earlier
        // one left, and num_tokens ends up as the total over all of them.
        postings::IndexingPosition position;
        // The entry is filled for every text field with indexing options, and fields that are not
        // indexed were skipped above.
        tokenizer::TextAnalyzer& analyzer = *analyzers_->per_field[f];
        for (std::size_t i = start; i < end; ++i) {
          const OwnedValue& value = *values[i].second;
          // A text field accepts any kind of value at validation; those that are neither plain nor
          // pre-tokenized text match no branch and add no tokens.
          if (const std::string* text = value.as_str()) {
            auto stream = analyzer.token_stream(*text);
            writer.index_text(doc, *stream, term_buffer_, ctx, position);
          } else if (const auto* pre = value.as_pre_tok_str()) {
            tokenizer::PreTokenizedStream stream(*pre);
            writer.index_text(doc, stream, term_buffer_, ctx, position);
          }
        }
        fieldnorm = position.num_tokens;
        break;
      }
      case FieldType::Kind::JsonObject: {
        auto& positions = analyzers_->json_positions;
        positions.clear();
        json_path_writer_.clear();
        json_path_writer_.set_expand_dots(type.json_object_options()->expand_dots_enabled);
        for (std::size_t i = start; i < end; ++i) {
          for (const auto& [key, child] : *values[i].second->as_object()) {
            // Every push is matched by a pop after the child is done, so the path is back to its
            // earlier state for the next key.
            json_path_writer_.push(key);
            index_json_value(child, f, positions);
            json_path_writer_.pop();
          }
        }
        break;
      }
    }
    if (fieldnorm && entry.has_fieldnorms()) fieldnorms_writer_.record(doc, field, *fieldnorm);
    start = end;
  }
}

// Indexes one JSON value under the current path of json_path_writer_, descending into containers.
// The value part of a leaf's term is the path id in four bytes, the type code in one, then the
// value: the number 7 under path id 5 gives 00 00 00 05, the U64 code, and seven zero bytes
// followed by 07.
void SegmentWriter::index_json_value(const OwnedValue& value, std::uint32_t field,
                                     std::vector<std::pair<std::uint32_t, postings::IndexingPosition>>& positions) {
  postings::IndexingContext& ctx = *ctx_;
  postings::PostingsWriter& writer = postings_writers_.get_for_field(Field(field));
  // Drops the value bytes of the previous leaf while keeping the field part, then writes the path
  // id and type code. The type code keeps equal bits of different types apart, such as the U64
  // value 1 and the Bool true.
  const auto start_term = [&](schema::Type type) {
    const std::uint32_t path_id = ctx.get_or_allocate_unordered_path_id(json_path_writer_.as_str());
    term_buffer_.truncate_value_bytes(0);
    append_u32_be(term_buffer_, path_id);
    term_buffer_.push_byte(schema::type_code(type));
    return path_id;
  };
  const auto subscribe = [&] { writer.subscribe(current_doc_, 0, term_buffer_.serialized_term(), ctx); };
  switch (value.kind()) {
    case Kind::Str: {
      const std::uint32_t path_id = start_term(schema::Type::Str);
      // Strings under the same path share one position record, so in {"a": ["x y", "z"]} the
      // second string carries on from the state left by the first. The search is linear over the
      // text paths met so far in this field.
      auto it = std::find_if(positions.begin(), positions.end(), [&](const auto& p) { return p.first == path_id; });
      // The iterator stays valid through index_text, as nothing is added to the list until the
      // next string.
      if (it == positions.end()) it = positions.insert(positions.end(), {path_id, postings::IndexingPosition{}});
      auto stream = analyzers_->per_field[field]->token_stream(*value.as_str());
      writer.index_text(current_doc_, *stream, term_buffer_, ctx, it->second);
      break;
    }
    case Kind::U64:
      start_term(schema::Type::U64);
      append_u64_be(term_buffer_, *value.as_u64());
      subscribe();
      break;
    case Kind::I64:
      start_term(schema::Type::I64);
      // Signed and floating-point values are first mapped to 64 unsigned bits, so they share the
      // eight-byte layout of the unsigned ones.
      append_u64_be(term_buffer_, schema::i64_to_u64(*value.as_i64()));
      subscribe();
      break;
    case Kind::F64:
      start_term(schema::Type::F64);
      append_u64_be(term_buffer_, schema::f64_to_u64(*value.as_f64()));
      subscribe();
      break;
    case Kind::Bool:
      start_term(schema::Type::Bool);
      append_u64_be(term_buffer_, *value.as_bool() ? 1 : 0);
      subscribe();
      break;
    case Kind::Date:
      start_term(schema::Type::Date);
      // Truncated to whole seconds before conversion, so dates 250 ms and 900 ms into the same
      // second yield one and the same term. A query term for a JSON date has to be truncated
      // likewise to match.
      append_u64_be(term_buffer_, schema::i64_to_u64(
                                      value.as_date()->truncate(DateTimePrecision::Seconds).into_timestamp_nanos()));
      subscribe();
      break;
    case Kind::Array:
      // Nothing is pushed for an array, so its elements are indexed under the array's own path:
      // {"a": [1, 2]} gives two terms for a, with no trace of the index.
      for (const OwnedValue& element : *value.as_array()) index_json_value(element, field, positions);
      break;
    case Kind::Object:
      for (const auto& [key, child] : *value.as_object()) {
        json_path_writer_.push(key);
        index_json_value(child, field, positions);
        json_path_writer_.pop();
      }
      break;
    default:  // null; the other kinds were refused by validate_document
      break;
  }
}

// Counts the context as zero once finalize has moved it away. The opstamps and the analyzers'
// buffers are not included.
std::uint64_t SegmentWriter::mem_usage() const noexcept {
  return (ctx_ ? ctx_->mem_usage() : 0) + fieldnorms_writer_.mem_usage() + fast_fields_.mem_usage() +
         serializer_.store_writer().mem_usage();
}

// An empty optional means that no sort order is configured and doc ids stay as they are, which
// differs from an error. Otherwise the result covers every document of the segment.
Result<std::optional<postings::DocIdMapping>> SegmentWriter::doc_id_mapping() const {
  const auto& sort = serializer_.segment().settings().sort_by_field;
  if (!sort) return std::optional<postings::DocIdMapping>();
  if (!schema_.get_field(sort->field)) {
    return std::unexpected(
        SorbixError::invalid_argument(fmt::format("field to sort index by not found: {}", debug_quote(sort->field))));
  }
  // Entry j holds the old id of the document that becomes j. If documents 0, 1, 2 have the values
  // 30, 10, 20, ascending order gives new_to_old = 1, 2, 0 and so old_to_new = 2, 0, 1.
  std::vector<std::uint32_t> new_to_old = fast_fields_.columnar_writer().sort_order(
      columnar::as_column_name(sort->field), max_doc_, sort->order == index::Order::Desc);
  // No numerical or date column of that name in this segment: there is no
  // order, and indexing through a partial mapping would read past its ends.
  if (new_to_old.size() != max_doc_) {
    return std::unexpected(SorbixError::invalid_argument(fmt::format(
        "field to sort index by {} has no numerical or date values in this segment", debug_quote(sort->field))));
  }
  auto mapping = postings::DocIdMapping::from_new_to_old(std::move(new_to_old));
  // A repeated id would write one document twice and lose another, even though the length is
  // right.
  SORBIX_ASSERT(mapping.is_permutation(), "the sort order is no permutation of the segment's documents");
  return std::optional<postings::DocIdMapping>(std::move(mapping));
}

// The store was written unsorted to TempStore; the Store file gets the same
// documents in the new order, copied as stored bytes.
Status SegmentWriter::resort_store(const postings::DocIdMapping& mapping) {
  const index::Segment& segment = serializer_.segment();
  SORBIX_ASSIGN_OR_RETURN(auto&& sorted, open_store_writer(segment, index::SegmentComponent::Store));
  // Swaps the writer for the final Store into the serializer and hands back the one that took the
  // documents so far.
  store::StoreWriter temp = serializer_.replace_store_writer(std::move(sorted));
  // Closing must come before the file is opened for reading, so that whatever the writer still
  // buffers has been written out.
  SORBIX_TRY_WITH(SorbixError::io, temp.close());
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& temp_file,
      segment.open_read(index::SegmentComponent::TempStore));
  SORBIX_ASSIGN_OR_RETURN(auto&& reader, store::StoreReader::open(temp_file, 1));
  store::StoreWriter& out = serializer_.store_writer();
  // Walks the new ids in ascending order and fetches the old document for each, so appending alone
  // puts the copies in their new places.
  for (const std::uint32_t old_doc : mapping.new_to_old()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& bytes, reader.get_document_bytes(old_doc));
    SORBIX_TRY_WITH(SorbixError::io, out.store_bytes(bytes.bytes()));
  }
  return {};
}

// Consumes the writer. The steps depend on one another: the mapping is needed by all parts, the
// field norms must be on disk before the postings are written, and the serializer is closed last.
Result<std::vector<Opstamp>> SegmentWriter::finalize() && {
  if (broken_) return std::unexpected(broken_error());
  SORBIX_ASSERT(ctx_ != nullptr, "a segment writer finalized twice");
  // Documents without a value in some field recorded no norm for it, so the arrays are extended to
  // cover every doc id before they are written.
  fieldnorms_writer_.fill_up_to_max_doc(max_doc_);
  SORBIX_ASSIGN_OR_RETURN(auto&& mapping, doc_id_mapping());
  // Null stands for unchanged doc ids in all the steps below.
  const postings::DocIdMapping* map = mapping ? &*mapping : nullptr;

  LOG_DEBUG(kLogTarget, "remap-and-write");
  auto norms_serializer = serializer_.take_fieldnorms_serializer();
  SORBIX_ASSERT(norms_serializer.has_value(), "the fieldnorms serializer was taken before finalize");
  std::optional<std::span<const std::uint32_t>> new_to_old;
  if (map != nullptr) new_to_old = map->new_to_old();
  SORBIX_TRY_WITH(SorbixError::io, fieldnorms_writer_.serialize(std::move(*norms_serializer), new_to_old));
  // The norms just written are opened again because serialize_postings takes them as input.
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_read, auto&& norms_file,
      segment().open_read(index::SegmentComponent::FieldNorms));
  SORBIX_ASSIGN_OR_RETURN(auto&& norms, directory::CompositeFile::open_shared(norms_file));
  SORBIX_TRY(postings::serialize_postings(*ctx_, schema_, postings_writers_, norms.get(), map,
                                          serializer_.postings_serializer()));
  // Kept only after the postings are written, since they are read from this context. The move also
  // leaves ctx_ null, which is what the assertions here and in add_document detect. If an earlier
  // step fails, the context stays with the writer.
  spare_context = std::move(ctx_);

  LOG_DEBUG(kLogTarget, "fastfield-serialize");
  // The columnar writer takes the mapping from old to new ids, the opposite direction to the one
  // the field norms took above.
  std::optional<std::span<const std::uint32_t>> old_to_new;
  if (map != nullptr) old_to_new = map->old_to_new();
  SORBIX_TRY_WITH(SorbixError::io, fast_fields_.columnar_writer().serialize(fast_fields_.num_docs(), old_to_new,
                                                                           serializer_.fast_field_write()));
  if (map != nullptr) {
    LOG_DEBUG(kLogTarget, "resort-docstore");
    // Needs the serializer still open, because it replaces the store writer that close() will
    // finish.
    SORBIX_TRY(resort_store(*map));
  }
  LOG_DEBUG(kLogTarget, "serializer-close");
  SORBIX_TRY(std::move(serializer_).close());

  // Entry i of the result is the opstamp of final doc id i, with or without sorting.
  if (map == nullptr) return std::move(doc_opstamps_);
  std::vector<Opstamp> sorted(doc_opstamps_.size());
  // With opstamps 7, 8, 9 and new_to_old = 1, 2, 0 the result is 8, 9, 7.
  for (std::size_t j = 0; j < sorted.size(); ++j) sorted[j] = doc_opstamps_[map->new_to_old()[j]];
  return sorted;
}

}  // namespace sorbix::indexer
