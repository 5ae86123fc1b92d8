#include "threadseek/index/conversation_index.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "sorbix/common/debug_quote.h"
#include "sorbix/common/log.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/lock.h"
#include "sorbix/index/index.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/schema/term.h"
#include "threadseek/base/config.h"
#include "threadseek/base/file_io.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"

namespace threadseek {
namespace schema = sorbix::schema;

namespace {

schema::TextOptions text_options(std::string tokenizer, schema::IndexRecordOption record, bool fast) {
  schema::TextOptions options;
  options.indexing = schema::TextFieldIndexing{record, true, std::move(tokenizer)};
  options.stored = true;
  options.fast = schema::FastFieldTextOptions::enabled(fast);
  options.coerce = false;
  return options;
}

std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& tag : tags) {
    if (!out.empty()) out += ' ';
    out += tag;
  }
  return out;
}

}  // namespace

schema::Schema conversation_schema() {
  const auto text = text_options("default", schema::IndexRecordOption::WithFreqsAndPositions, true);
  const schema::NumericOptions numeric{.indexed = true, .fieldnorms = true, .fast = true, .stored = true, .coerce = false};
  schema::SchemaBuilder builder;
  builder.add_text_field("uuid", text);
  builder.add_text_field("parent_uuid", text);
  builder.add_text_field("content", text_options("default", schema::IndexRecordOption::WithFreqsAndPositions, false));
  builder.add_text_field("project", text);
  builder.add_text_field("session_id", text);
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
  builder.add_text_field("source_file", text_options("raw", schema::IndexRecordOption::Basic, false));
  return std::move(builder).build();
}

std::optional<std::string> conversation_schema_difference(const schema::Schema& schema) {
  const schema::Schema expected = conversation_schema();
  const auto& have = schema.fields();
  const auto& want = expected.fields();
  for (std::size_t i = 0; i < std::min(have.size(), want.size()); ++i) {
    if (have[i].name() != want[i].name()) {
      return fmt::format("field {} is named {}, not {}", i, sorbix::debug_quote(have[i].name()), sorbix::debug_quote(want[i].name()));
    }
    if (!(have[i] == want[i])) return fmt::format("field {} has other options", sorbix::debug_quote(want[i].name()));
  }
  if (have.size() != want.size()) return fmt::format("it has {} fields, not {}", have.size(), want.size());
  return std::nullopt;
}

Result<IndexFields> IndexFields::lookup(const schema::Schema& schema) {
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
  schema::Field* slots[] = {&fields.uuid,         &fields.parent_uuid,    &fields.content,        &fields.project,
                            &fields.session_id,   &fields.timestamp,      &fields.message_type,   &fields.model,
                            &fields.technologies, &fields.code_languages, &fields.tools_mentioned, &fields.has_code,
                            &fields.has_error,    &fields.cwd,            &fields.sequence_num,   &fields.is_sidechain,
                            &fields.agent_id,     &fields.source_file};
  for (std::size_t k = 0; k < found.size(); ++k) *slots[k] = found[k];
  return fields;
}

namespace {

// Texts of `message`, moved out when it is an rvalue, copied otherwise.
template <class Message>
schema::Document build_message_document(const IndexFields& fields, Message&& message, std::string_view source_file) {
  constexpr bool kMove = !std::is_lvalue_reference_v<Message>;
  auto text = [](auto& value) -> std::string {
    if constexpr (kMove) return std::move(value);
    else return value;
  };
  auto text_or = [&](auto& value, const char* absent) -> std::string {
    return value ? text(*value) : std::string(absent);
  };
  schema::Document doc;
  doc.reserve(18);
  doc.add_text(fields.uuid, text(message.uuid));
  doc.add_text(fields.parent_uuid, text_or(message.parent_uuid, ""));
  doc.add_text(fields.content, text(message.content));
  doc.add_text(fields.project, text(message.project));
  doc.add_text(fields.session_id, text(message.session_id));
  doc.add_date(fields.timestamp, message.timestamp.truncate(sorbix::DateTimePrecision::Milliseconds));
  doc.add_text(fields.message_type, std::string(message_type_name(message.message_type)));
  doc.add_text(fields.model, text_or(message.model, "unknown"));
  doc.add_text(fields.technologies, join_tags(message.technologies));
  doc.add_text(fields.code_languages, join_tags(message.code_languages));
  doc.add_text(fields.tools_mentioned, join_tags(message.tools_mentioned));
  doc.add_bool(fields.has_code, message.has_code);
  doc.add_bool(fields.has_error, message.has_error);
  doc.add_text(fields.cwd, text_or(message.cwd, "unknown"));
  doc.add_u64(fields.sequence_num, message.sequence_num);
  doc.add_bool(fields.is_sidechain, message.is_sidechain);
  doc.add_text(fields.agent_id, text_or(message.agent_id, ""));
  doc.add_text(fields.source_file, std::string(source_file));
  return doc;
}

}  // namespace

schema::Document message_document(const IndexFields& fields, const ConversationMessage& message,
                                  std::string_view source_file) {
  return build_message_document(fields, message, source_file);
}

schema::Document message_document(const IndexFields& fields, ConversationMessage&& message,
                                  std::string_view source_file) {
  return build_message_document(fields, std::move(message), source_file);
}

}  // namespace threadseek

namespace threadseek {

struct ConversationIndex::Impl {
  Impl(sorbix::index::Index i, std::optional<sorbix::indexer::IndexWriter> w, IndexFields f)
      : index(std::move(i)), writer(std::move(w)), fields(f) {}

  sorbix::index::Index index;
  std::optional<sorbix::indexer::IndexWriter> writer;  // created on first use after open
  IndexFields fields;
  bool is_new = false;
  // The run of documents not handed to the writer yet, the bytes it stands
  // for and the source files it comes from.
  std::vector<schema::Document> run;
  std::size_t run_bytes = 0;
  std::unordered_set<std::string> run_sources;
  std::uint64_t expected_log_bytes = 0;
  std::vector<sorbix::index::SegmentReader> open_segments;  // offered to the writer
  std::optional<std::uint64_t> committed_opstamp;           // once known

  Result<sorbix::indexer::IndexWriter*> use_writer();
  Result<void> send_run();
};

namespace {

// The writer's budget: writer_heap_mb MiB, in 64 bits.
std::size_t writer_budget() { return static_cast<std::size_t>(Config::get().index.writer_heap_mb) * 1'048'576ULL; }

// The documents go in as runs (IndexWriter::add_documents), each filling
// segments of its own, and the writer keeps the order they were added in:
// whichever worker takes a run and whenever segments are committed or
// merged, the documents' addresses follow the order of the logs and of the
// messages in them, so equal scores, equal seconds and equal sequence
// numbers come back in the same order on every rebuild of the same logs.
// THREADSEEK_INDEX_WORKERS, a count of processors to plan the workers for
// in place of the machine's (tests and measurements).
std::size_t planned_processors() {
  if (const char* text = std::getenv("THREADSEEK_INDEX_WORKERS")) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), n);
    if (ec == std::errc() && *end == '\0' && n > 0) return n;
  }
  return sorbix::available_processors();
}

// A pass that indexes no more than this many bytes of logs (a session that
// grew by a few lines, a handful of changed logs) is a small update: its
// documents fill one small segment whatever the writer, so it gets one
// worker with the smallest budget the engine takes. More workers would only
// start threads and fault in fresh memory for tables they never fill.
constexpr std::uint64_t kSmallUpdateLogBytes = std::uint64_t{8} << 20;

bool is_small_update(std::uint64_t expected_log_bytes) {
  return expected_log_bytes > 0 && expected_log_bytes <= kSmallUpdateLogBytes;
}

Result<sorbix::indexer::IndexWriter> open_writer(const sorbix::index::Index& index,
                                                 std::uint64_t expected_log_bytes = 0) {
  auto split = conversation_writer_split(planned_processors(), writer_budget());
  if (is_small_update(expected_log_bytes)) {
    split.num_threads = 1;
    split.budget_per_thread =
        std::min<std::size_t>(split.budget_per_thread, sorbix::indexer::kMemoryBudgetNumBytesMin);
  }
  auto writer =
      from_engine(index.writer_with_num_threads(split.num_threads, split.num_threads * split.budget_per_thread));
  if (writer) writer->preserve_document_order();
  return writer;
}

// A run is handed to a worker once its documents hold about two thirds of a
// worker's budget (they are freed one by one as its segment fills), or less
// when the logs to index would not give every worker a few runs: documents
// hold about twice the bytes of the log lines they come from.
std::size_t run_target_bytes(const sorbix::indexer::IndexWriter& writer, std::uint64_t expected_log_bytes) {
  std::size_t target = writer.memory_budget_per_thread() / 3 * 2;
  // A small update has one worker to keep busy: one run, one segment, one
  // set of files to write and sync.
  if (expected_log_bytes > 0 && !is_small_update(expected_log_bytes)) {
    const std::uint64_t share = expected_log_bytes * 3 / (4 * writer.num_threads());
    target = static_cast<std::size_t>(std::min<std::uint64_t>(target, share));
  }
  return std::max<std::size_t>(target, 128 * 1024);
}

// A new index's runs of logs, each made into documents by the worker that
// indexes it. A run's segment holds about 1.4 times the run's log bytes
// (documents are made and freed one log at a time, so the segment is the
// memory that counts), so a run of up to three fifths of a worker's budget
// fills one segment without spilling into a second. A pass takes as few runs
// as that allows, and never fewer than would give every worker a few, as a
// whole number of rounds of the workers, all of the same bytes: no worker
// waits at the end on a last short run, and equal segments fall into one
// level of the merge policy and merge in equal groups, without a small
// segment left over. Fewer, fuller segments mean fewer term dictionaries to
// build and to walk together when they merge.
std::uint64_t log_run_target_bytes(const sorbix::indexer::IndexWriter& writer, std::uint64_t expected_log_bytes) {
  constexpr std::uint64_t kSmallest = 64 * 1024;
  std::uint64_t largest = writer.memory_budget_per_thread() / 5 * 3;
  if (expected_log_bytes == 0) return std::max(largest, kSmallest);
  const std::uint64_t workers = std::max<std::uint64_t>(writer.num_threads(), 1);
  largest = std::max(std::min(largest, expected_log_bytes * 3 / (4 * workers)), kSmallest);
  std::uint64_t runs = (expected_log_bytes + largest - 1) / largest;
  runs = (runs + workers - 1) / workers * workers;
  return std::max((expected_log_bytes + runs - 1) / runs, kSmallest);
}

// Order keys a run of `log_bytes` of logs reserves for its segments: a
// segment holds far more than 64 KiB of logs before it reaches the smallest
// budget, so a run never fills more.
std::size_t log_run_max_segments(std::uint64_t log_bytes) { return 2 + static_cast<std::size_t>(log_bytes >> 16); }

}  // namespace

sorbix::indexer::ThreadSplit conversation_writer_split(std::size_t processors, std::size_t budget_in_bytes) {
  sorbix::indexer::ThreadSplit split = sorbix::indexer::split_memory_budget(processors, budget_in_bytes);
  if (split.budget_per_thread >= sorbix::indexer::kMemoryBudgetNumBytesMax) {
    split.budget_per_thread = sorbix::indexer::kMemoryBudgetNumBytesMax - 1;
  }
  return split;
}

ConversationIndex::ConversationIndex(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ConversationIndex::ConversationIndex(ConversationIndex&&) noexcept = default;
ConversationIndex& ConversationIndex::operator=(ConversationIndex&&) noexcept = default;
ConversationIndex::~ConversationIndex() = default;

Result<ConversationIndex> ConversationIndex::create(const std::filesystem::path& cache_dir) {
  schema::Schema schema = conversation_schema();
  SORBIX_TRY(create_private_folders(cache_dir));
  // A new index holds no log, so the cache of indexed files must not claim
  // any: left in place (meta.json deleted, the index folder lost) it would
  // make every later update skip every log and the index stay empty. It goes
  // before the index exists, so that a pass killed in between finds no index
  // and starts over; an existing index is refused below, its cache kept.
  struct stat info {};
  if (::stat((cache_dir / "meta.json").c_str(), &info) != 0) {
    const std::filesystem::path cache_file = cache_dir / CacheManager::kFileName;
    if (::unlink(cache_file.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  }
  // Before meta.json exists: a reader never finds the new index without
  // being told that it is still being filled.
  mark_index_incomplete(cache_dir);
  SORBIX_ASSIGN_OR_RETURN(auto index,
                          from_engine(sorbix::index::IndexBuilder().schema(schema).create_in_dir(cache_dir)));
  SORBIX_ASSIGN_OR_RETURN(auto fields, IndexFields::lookup(index.schema()));
  SORBIX_ASSIGN_OR_RETURN(auto writer, open_writer(index));
  auto impl = std::make_unique<Impl>(std::move(index), std::move(writer), fields);
  impl->is_new = true;
  return ConversationIndex(std::move(impl));
}

Result<ConversationIndex> ConversationIndex::open(const std::filesystem::path& cache_dir) {
  SORBIX_ASSIGN_OR_RETURN(auto index, from_engine(sorbix::index::Index::open_in_dir(cache_dir)));
  return open(std::move(index));
}

Result<ConversationIndex> ConversationIndex::open(sorbix::index::Index index) {
  SORBIX_ASSIGN_OR_RETURN(auto fields, IndexFields::lookup(index.schema()));
  return ConversationIndex(std::make_unique<Impl>(std::move(index), std::nullopt, fields));
}

Result<sorbix::indexer::IndexWriter*> ConversationIndex::Impl::use_writer() {
  if (!writer) {
    SORBIX_ASSIGN_OR_RETURN(auto opened, open_writer(index, expected_log_bytes));
    writer.emplace(std::move(opened));
    if (!open_segments.empty()) writer->offer_open_readers(open_segments);
  }
  return &*writer;
}

Result<bool> ConversationIndex::validate_schema(const std::filesystem::path& cache_dir) {
  SORBIX_ASSIGN_OR_RETURN(auto index, from_engine(sorbix::index::Index::open_in_dir(cache_dir)));
  return validate_schema(index, cache_dir);
}

Result<bool> ConversationIndex::validate_schema(const sorbix::index::Index& index,
                                                const std::filesystem::path& cache_dir,
                                                std::optional<sorbix::reader::IndexReader>* reader,
                                                sorbix::reader::ReloadPolicy policy) {
  // Compared whole: a field of other options (a damaged meta.json that
  // still parses, an index of another version) is read wrongly or fails
  // every search, as a missing field does.
  if (conversation_schema_difference(index.schema())) return false;
  // A segment whose files are missing or damaged fails every search as a
  // damaged meta.json does, so it is the same error here. A failure that is
  // not about the files' content (permissions, resources) is left to the
  // searcher to report: rebuilding would not mend it and would throw the
  // index away.
  auto built = from_engine(index.reader_builder().reload_policy(reader != nullptr ? policy : sorbix::reader::ReloadPolicy::Manual).build());
  Result<void> readable = built ? check_segments(built->searcher(), cache_dir)
                                : Result<void>(std::unexpected(std::move(built.error())));
  if (!readable) {
    if (is_index_damage(readable.error())) return std::unexpected(std::move(readable.error()));
    return true;
  }
  if (reader != nullptr) reader->emplace(std::move(*built));
  return true;
}

const IndexFields& ConversationIndex::fields() const noexcept { return impl_->fields; }

bool ConversationIndex::is_new() const noexcept { return impl_->is_new; }

void ConversationIndex::expect_log_bytes(std::uint64_t bytes) noexcept { impl_->expected_log_bytes = bytes; }

void ConversationIndex::share_open_segments(const sorbix::search::Searcher& searcher) {
  impl_->open_segments = searcher.segment_readers();
  if (impl_->writer) impl_->writer->offer_open_readers(impl_->open_segments);
}

Result<void> ConversationIndex::Impl::send_run() {
  if (run.empty()) return {};
  SORBIX_ASSIGN_OR_RETURN(auto w, use_writer());
  std::vector<schema::Document> documents = std::exchange(run, {});
  const std::size_t bytes = std::exchange(run_bytes, 0);
  run_sources.clear();
  SORBIX_TRY_DISCARD(from_engine(w->add_documents(std::move(documents), bytes)));
  return {};
}

Result<void> ConversationIndex::add_documents(std::vector<schema::Document> documents, std::string_view source_file,
                                              std::size_t index_bytes) {
  SORBIX_ASSIGN_OR_RETURN(auto writer, impl_->use_writer());
  if (documents.empty()) return {};
  if (impl_->run.empty()) {
    impl_->run = std::move(documents);
  } else {
    impl_->run.insert(impl_->run.end(), std::make_move_iterator(documents.begin()),
                      std::make_move_iterator(documents.end()));
  }
  impl_->run_bytes += index_bytes;
  impl_->run_sources.emplace(source_file);
  if (impl_->run_bytes >= run_target_bytes(*writer, impl_->expected_log_bytes)) return impl_->send_run();
  return {};
}

Result<void> ConversationIndex::build_message_documents(std::vector<ConversationMessage> messages,
                                                        std::string_view source_file) {
  std::vector<schema::Document> documents;
  documents.reserve(messages.size());
  std::size_t bytes = 0;
  for (ConversationMessage& message : messages) {
    documents.push_back(message_document(impl_->fields, std::move(message), source_file));
    bytes += documents.back().heap_bytes();
  }
  return add_documents(std::move(documents), source_file, bytes);
}

Result<std::uint64_t> ConversationIndex::run_log_bytes() {
  SORBIX_ASSIGN_OR_RETURN(auto writer, impl_->use_writer());
  return log_run_target_bytes(*writer, impl_->expected_log_bytes);
}

Result<void> ConversationIndex::add_log_run(std::shared_ptr<sorbix::indexer::DocumentSource> source,
                                            std::uint64_t log_bytes) {
  SORBIX_ASSIGN_OR_RETURN(auto writer, impl_->use_writer());
  // What was queued before goes first.
  SORBIX_TRY(impl_->send_run());
  return from_engine(writer->add_document_source(std::move(source), log_run_max_segments(log_bytes)));
}

Result<void> ConversationIndex::delete_source_file(std::string_view source_file) {
  SORBIX_ASSIGN_OR_RETURN(auto writer, impl_->use_writer());
  // A delete applies to what was added before it: documents of this file
  // still waiting in the run go to the writer first.
  if (impl_->run_sources.contains(std::string(source_file))) {
    SORBIX_TRY(impl_->send_run());
  }
  writer->delete_term(schema::Term::from_field_text(impl_->fields.source_file, source_file));
  return {};
}

Result<void> ConversationIndex::commit() {
  SORBIX_ASSIGN_OR_RETURN(auto writer, impl_->use_writer());
  SORBIX_TRY(impl_->send_run());
  SORBIX_ASSIGN_OR_RETURN(const std::uint64_t opstamp, from_engine(writer->commit()));
  impl_->committed_opstamp = opstamp;
  return {};
}

Result<void> ConversationIndex::end_merges() {
  if (!impl_->writer) return {};
  return from_engine(impl_->writer->wait_merges());
}

Result<std::uint64_t> ConversationIndex::committed_opstamp() {
  if (!impl_->committed_opstamp) {
    SORBIX_ASSIGN_OR_RETURN(const auto meta, from_engine(impl_->index.load_metas()));
    impl_->committed_opstamp = meta.opstamp;
  }
  return *impl_->committed_opstamp;
}

void ConversationIndex::discard_uncommitted() noexcept {
  if (!impl_->writer) return;  // no writer of ours wrote anything
  // Its threads and merges end here; what it wrote since the last commit is
  // no segment's any more.
  impl_->writer.reset();
  impl_->run.clear();
  impl_->run_bytes = 0;
  impl_->run_sources.clear();
  constexpr std::string_view kTarget = "threadseek::shared::index";
  // Nobody else may write meanwhile (the caller holds the exclusive index
  // lock; this is the engine's own exclusion on top).
  auto writer_lock = impl_->index.directory().acquire_lock(sorbix::directory::index_writer_lock());
  if (!writer_lock) return;
  // Held while collecting: they keep the committed segments' files living.
  auto committed = impl_->index.searchable_segment_metas();
  if (!committed) {
    LOG_WARN(kTarget, "The files of the failed pass stay until the next commit: {}", committed.error().display());
    return;
  }
  if (auto collected = impl_->index.garbage_collect_files(); !collected) {
    LOG_WARN(kTarget, "The files of the failed pass stay until the next commit: {}", collected.error().display());
  }
}

}  // namespace threadseek
