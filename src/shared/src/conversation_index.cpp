/*
 * Builds and updates the full-text index of conversation messages. A single schema defines the
 * fields; their handles are looked up once when an index is created or opened, and messages become
 * documents through those handles. Adding documents, deleting those of a source file and
 * committing share one writer, which is opened early for a new index and on first use for an
 * existing one. To replace a file's messages, a caller deletes, then adds, then commits. Creation
 * marks the directory as incomplete before the engine writes to it, while the schema check works
 * on a directory without building a ConversationIndex.
 */
#include "threadseek/shared/conversation_index.h"

#include <filesystem>
#include <optional>

#include "sorbix/index/index.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/schema/term.h"
#include "threadseek/shared/config.h"
#include "threadseek/shared/engine_error.h"
#include "threadseek/shared/index_maintenance.h"

namespace threadseek {
namespace schema = sorbix::schema;

namespace {

// The text is stored as well as indexed because the searcher rebuilds its hits from stored values
// alone. The record option decides whether word positions are kept, which phrase searches depend
// on.
schema::TextOptions text_options(std::string tokenizer, schema::IndexRecordOption record, bool fast) {
  schema::TextOptions options;
  options.indexing = schema::TextFieldIndexing{record, true, std::move(tokenizer)};
  options.stored = true;
  options.fast = schema::FastFieldTextOptions::enabled(fast);
  options.coerce = false;
  return options;
}

// Packs a list into the single text value a field holds, so {"rust", "docker"} becomes "rust
// docker". The searcher's split_tags cuts at white space again, so only a tag without white space
// comes back as it was; an empty list gives an empty text.
std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& tag : tags) {
    if (!out.empty()) out += ' ';
    out += tag;
  }
  return out;
}

}  // namespace

// The names have to agree with kConversationFieldNames, since IndexFields::lookup fails on the
// first one it cannot find. An index keeps the schema it was created with: open() reads that one
// and does not call this function, so a change here reaches only indexes created afterwards.
schema::Schema conversation_schema() {
  const auto text = text_options("default", schema::IndexRecordOption::WithFreqsAndPositions, true);
  const schema::NumericOptions numeric{.indexed = true, .fieldnorms = true, .fast = true, .stored = true, .coerce = false};
  schema::SchemaBuilder builder;
  builder.add_text_field("uuid", text);
  builder.add_text_field("parent_uuid", text);
  // Positions are kept as for the other texts, but the fast option is off for the message body,
  // which is the one long text here and is neither sorted nor filtered by column.
  builder.add_text_field("content", text_options("default", schema::IndexRecordOption::WithFreqsAndPositions, false));
  builder.add_text_field("project", text);
  builder.add_text_field("session_id", text);
  // The fast option is needed for results ordered by date: the searcher passes this field's name
  // to order_by_fast_field. Seconds precision means that two messages within the same second tie
  // in that order.
  builder.add_date_field("timestamp", schema::DateOptions{.indexed = true,
                                                          .fieldnorms = true,
                                                          .fast = true,
                                                          .stored = true,
                                                          .precision = sorbix::DateTimePrecision::Seconds});
  builder.add_text_field("message_type", text);
  builder.add_text_field("model", text);
  builder.add_text_field("technologies", text);
  builder.add_text_field("code_languages", text);
  builder.add_text_field("tools_mentioned", text);
  builder.add_bool_field("has_code", numeric);
  builder.add_bool_field("has_error", numeric);
  builder.add_text_field("cwd", text);
  builder.add_u64_field("sequence_num", numeric);
  builder.add_bool_field("is_sidechain", numeric);
  builder.add_text_field("agent_id", text);
  // The raw tokenizer keeps the whole path as one term, and delete_source_file depends on that: it
  // deletes by one term made from the full path. A tokenizer that cuts the path into words would
  // leave no such term to match.
  builder.add_text_field("source_file", text_options("raw", schema::IndexRecordOption::Basic, false));
  return std::move(builder).build();
}

// Resolves the names first and assigns the handles afterwards, so a missing field returns an error
// and never a partly filled IndexFields. Both create() and open() go through here, which means an
// index lacking one of the listed fields cannot be opened.
Result<IndexFields> IndexFields::lookup(const schema::Schema& schema) {
  // Field(0) is only a placeholder that the loop below overwrites. The array size, the name list
  // and the slot list must all have 18 entries; a longer name list would write past the end of
  // this array.
  std::array<schema::Field, 18> found{schema::Field(0), schema::Field(0), schema::Field(0), schema::Field(0),
                                      schema::Field(0), schema::Field(0), schema::Field(0), schema::Field(0),
                                      schema::Field(0), schema::Field(0), schema::Field(0), schema::Field(0),
                                      schema::Field(0), schema::Field(0), schema::Field(0), schema::Field(0),
                                      schema::Field(0), schema::Field(0)};
  for (std::size_t k = 0; k < kConversationFieldNames.size(); ++k) {
    auto field = schema.get_field(kConversationFieldNames[k]);
    if (!field) return std::unexpected(from_engine_error(field.error()));
    found[k] = *field;
  }
  IndexFields fields;
  // Position ties the two lists together: slot k receives the handle found for name k. Swapping
  // two entries here, or in kConversationFieldNames alone, still compiles and would silently store
  // values under the wrong field.
  schema::Field* slots[] = {&fields.uuid,         &fields.parent_uuid,    &fields.content,        &fields.project,
                            &fields.session_id,   &fields.timestamp,      &fields.message_type,   &fields.model,
                            &fields.technologies, &fields.code_languages, &fields.tools_mentioned, &fields.has_code,
                            &fields.has_error,    &fields.cwd,            &fields.sequence_num,   &fields.is_sidechain,
                            &fields.agent_id,     &fields.source_file};
  for (std::size_t k = 0; k < found.size(); ++k) *slots[k] = found[k];
  return fields;
}

// Fills one value for each of the 18 schema fields. Absent optional values are written as text
// instead of being left out: "" for parent_uuid and agent_id, "unknown" for model and cwd. The
// searcher therefore finds a cwd value on these documents even when the message had none.
schema::Document message_document(const IndexFields& fields, const ConversationMessage& message,
                                  std::string_view source_file) {
  schema::Document doc;
  doc.reserve(18);
  doc.add_text(fields.uuid, message.uuid);
  doc.add_text(fields.parent_uuid, message.parent_uuid.value_or(""));
  doc.add_text(fields.content, message.content);
  doc.add_text(fields.project, message.project);
  doc.add_text(fields.session_id, message.session_id);
  // Cuts off what lies below a millisecond, so 12.3456789 s becomes 12.345 s. The searcher
  // truncates to the same unit when it reads the value back.
  doc.add_date(fields.timestamp, message.timestamp.truncate(sorbix::DateTimePrecision::Milliseconds));
  doc.add_text(fields.message_type, std::string(message_type_name(message.message_type)));
  doc.add_text(fields.model, message.model.value_or("unknown"));
  doc.add_text(fields.technologies, join_tags(message.technologies));
  doc.add_text(fields.code_languages, join_tags(message.code_languages));
  doc.add_text(fields.tools_mentioned, join_tags(message.tools_mentioned));
  doc.add_bool(fields.has_code, message.has_code);
  doc.add_bool(fields.has_error, message.has_error);
  doc.add_text(fields.cwd, message.cwd.value_or("unknown"));
  doc.add_u64(fields.sequence_num, message.sequence_num);
  doc.add_bool(fields.is_sidechain, message.is_sidechain);
  doc.add_text(fields.agent_id, message.agent_id.value_or(""));
  doc.add_text(fields.source_file, std::string(source_file));
  return doc;
}

}  // namespace threadseek

namespace threadseek {

// The brace lists in create() and open() fill these members by position, so a reordering must be
// made there too. Members are destroyed in reverse order, which ends the writer before the index
// it was opened from.
struct ConversationIndex::Impl {
  sorbix::index::Index index;
  std::optional<sorbix::indexer::IndexWriter> writer;  // created on first use after open
  IndexFields fields;

  // The pointer leads into the optional above and holds as long as this Impl does. Moving the
  // ConversationIndex moves only the owning pointer, so the writer stays at its address.
  Result<sorbix::indexer::IndexWriter*> use_writer();
};

namespace {

// The writer's budget: writer_heap_mb MiB, in 64 bits.
std::size_t writer_budget() { return static_cast<std::size_t>(Config::get().index.writer_heap_mb) * 1'048'576ULL; }

// One indexing worker with the whole budget. With several, which worker
// takes which batch of documents depends on thread timing, and so do the
// segments and every document's address; hits of equal score or equal
// second are ordered by address, so the same logs could give different
// result lists from one rebuild to the next. A single worker fills segments
// in the order documents are added. The logs are still parsed in parallel.
Result<sorbix::indexer::IndexWriter> open_writer(const sorbix::index::Index& index) {
  return from_engine(index.writer_with_num_threads(1, writer_budget()));
}

}  // namespace

// The special members are defined here, after Impl is complete, because unique_ptr needs the full
// type to destroy it. A moved-from object holds a null impl_ and may only be destroyed or assigned
// to.
ConversationIndex::ConversationIndex(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ConversationIndex::ConversationIndex(ConversationIndex&&) noexcept = default;
ConversationIndex& ConversationIndex::operator=(ConversationIndex&&) noexcept = default;
ConversationIndex::~ConversationIndex() = default;

// Leaves an empty index with its writer already open. The incomplete mark is still set on return,
// and neither adding documents nor commit() in this class removes it.
Result<ConversationIndex> ConversationIndex::create(const std::filesystem::path& cache_dir) {
  schema::Schema schema = conversation_schema();
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  // create_directories reports no error for a directory that already exists, so only a real
  // failure ends the call here, before anything is marked.
  if (ec) return std::unexpected(os_error(ec));
  // Before meta.json exists: a reader never finds the new index without
  // being told that it is still being filled.
  mark_index_incomplete(cache_dir);
  auto index = from_engine(sorbix::index::IndexBuilder().schema(schema).create_in_dir(cache_dir));
  if (!index) return std::unexpected(std::move(index.error()));
  auto fields = IndexFields::lookup(index->schema());
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto writer = open_writer(*index);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return ConversationIndex(std::make_unique<Impl>(Impl{std::move(*index), std::move(*writer), *fields}));
}

// No writer is opened here, so a caller that only reads fields() does not take up the writer's
// memory budget.
Result<ConversationIndex> ConversationIndex::open(const std::filesystem::path& cache_dir) {
  auto index = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
  if (!index) return std::unexpected(std::move(index.error()));
  auto fields = IndexFields::lookup(index->schema());
  if (!fields) return std::unexpected(std::move(fields.error()));
  return ConversationIndex(std::make_unique<Impl>(Impl{std::move(*index), std::nullopt, *fields}));
}

// A failed opening leaves the optional empty, so the next call tries again instead of keeping the
// failure.
Result<sorbix::indexer::IndexWriter*> ConversationIndex::Impl::use_writer() {
  if (!writer) {
    auto opened = open_writer(index);
    if (!opened) return std::unexpected(std::move(opened.error()));
    writer.emplace(std::move(*opened));
  }
  return &*writer;
}

// Three outcomes: false when a listed field is absent, an error when the index cannot be opened or
// its segments are damaged, and true otherwise. Callers have to tell false, a readable index of
// another shape, from an error.
Result<bool> ConversationIndex::validate_schema(const std::filesystem::path& cache_dir) {
  auto index = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
  if (!index) return std::unexpected(std::move(index.error()));
  for (std::string_view name :
       {"uuid", "content", "project", "session_id", "timestamp", "message_type", "model", "source_file"}) {
    if (!index->schema().get_field(name)) return false;
  }
  // A segment whose files are missing or damaged fails every search as a
  // damaged meta.json does, so it is the same error here. A failure that is
  // not about the files' content (permissions, resources) is left to the
  // searcher to report: rebuilding would not mend it and would throw the
  // index away.
  if (auto readable = check_segments(*index); !readable && is_index_damage(readable.error())) {
    return std::unexpected(std::move(readable.error()));
  }
  return true;
}

const IndexFields& ConversationIndex::fields() const noexcept { return impl_->fields; }

// Stops at the first document the writer refuses; those added before it stay with the writer and
// would be part of a later commit. An empty list still opens the writer.
Result<void> ConversationIndex::build_message_documents(std::vector<ConversationMessage> messages,
                                                        std::string_view source_file) {
  auto writer = impl_->use_writer();
  if (!writer) return std::unexpected(std::move(writer.error()));
  for (const ConversationMessage& message : messages) {
    auto added = from_engine((*writer)->add_document(message_document(impl_->fields, message, source_file)));
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

// The text must equal the source_file given to build_message_documents byte for byte. Call this
// before adding the file's new messages, since they carry the very same term.
Result<void> ConversationIndex::delete_source_file(std::string_view source_file) {
  auto writer = impl_->use_writer();
  if (!writer) return std::unexpected(std::move(writer.error()));
  (*writer)->delete_term(schema::Term::from_field_text(impl_->fields.source_file, source_file));
  return {};
}

// Opens the writer if nothing has used it yet, so a commit without prior changes is still carried
// out by the engine.
Result<void> ConversationIndex::commit() {
  auto writer = impl_->use_writer();
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto committed = from_engine((*writer)->commit());
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace threadseek
