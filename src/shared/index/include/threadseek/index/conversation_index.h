#pragma once
// The conversation index: one engine index in the cache folder holding one
// document per conversation message, with 18 fields in a fixed order. This
// header fixes the schema, the lookup of the field handles by name and how a
// message becomes a document; the writable index of one indexing run is
// ConversationIndex.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/index/index.h"
#include "sorbix/indexer/index_writer.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/schema/document.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/schema.h"
#include "threadseek/logs/conversation_message.h"
#include "threadseek/base/error.h"

namespace threadseek {

// The field names in schema order; a field's number is its position.
inline constexpr std::array<std::string_view, 18> kConversationFieldNames = {
    "uuid",  "parent_uuid",    "content",        "project",         "session_id", "timestamp",
    "message_type", "model",   "technologies",   "code_languages",  "tools_mentioned", "has_code",
    "has_error",    "cwd",     "sequence_num",   "is_sidechain",    "agent_id",   "source_file"};

// The 18-field schema of the conversation index, with its exact options.
sorbix::schema::Schema conversation_schema();

// How `schema` differs from conversation_schema(), compared whole (every
// field's name, type and options, in order): the first difference in words,
// or none when they are the same.
std::optional<std::string> conversation_schema_difference(const sorbix::schema::Schema& schema);

// The 18 field handles, in schema order.
struct IndexFields {
  sorbix::schema::Field uuid{0}, parent_uuid{1}, content{2}, project{3}, session_id{4}, timestamp{5},
      message_type{6}, model{7}, technologies{8}, code_languages{9}, tools_mentioned{10}, has_code{11},
      has_error{12}, cwd{13}, sequence_num{14}, is_sidechain{15}, agent_id{16}, source_file{17};

  // Looks every name up by exact name, in schema order; the first missing one
  // fails with the engine's "The field does not exist: '{}'".
  static Result<IndexFields> lookup(const sorbix::schema::Schema& schema);
};

// The 18 values of one message, in schema order: absent model and cwd are
// "unknown", absent parent uuid and agent id "", tags joined by one space, the
// time cut to whole milliseconds.
sorbix::schema::Document message_document(const IndexFields& fields, const ConversationMessage& message,
                                          std::string_view source_file);
// The same, its texts moved out of `message` rather than copied (a pass that
// indexes a log has no use for its messages afterwards).
sorbix::schema::Document message_document(const IndexFields& fields, ConversationMessage&& message,
                                          std::string_view source_file);

// The indexing workers and the budget of each for a total budget of
// `budget_in_bytes` on `processors` processors: the engine's split
// (min(processors, 8) workers, fewer when each would get less than
// 15,000,000 bytes), with the per-thread budget cut below the engine's
// per-thread limit instead of refused.
sorbix::indexer::ThreadSplit conversation_writer_split(std::size_t processors, std::size_t budget_in_bytes);

// The writable conversation index of one indexing run: the engine's index
// writer and the field handles. Only one may exist per folder at a time (the
// engine's writer lock refuses a second, in this process or another); callers
// take the program's exclusive index lock first. Dropping it without a commit
// abandons what was added since the last commit.
class ConversationIndex {
 public:
  // A new index in `cache_dir` (created with its parents), marked incomplete
  // until mark_index_complete (index_maintenance.h); fails with "Index
  // already exists" when there is one. The cache of indexed files of the
  // folder is removed first, since the new index holds none of them.
  static Result<ConversationIndex> create(const std::filesystem::path& cache_dir);
  // The existing index of `cache_dir`. Its writer is created when the first
  // document is added or deleted (or at commit), so that a run with nothing
  // to index costs neither the writer's threads and memory nor its lock; a
  // writer that cannot be created fails that first call.
  static Result<ConversationIndex> open(const std::filesystem::path& cache_dir);
  // Whether the index of `cache_dir` has exactly the program's schema
  // (conversation_schema_difference finds none); an index that cannot be
  // opened, or one with a segment whose files are missing or damaged, is
  // the error. Keeps nothing open.
  static Result<bool> validate_schema(const std::filesystem::path& cache_dir);
  // The same over `index`, the engine index of `cache_dir` opened already.
  // When the segments pass, `reader` (if given) receives the reader they
  // were checked through, built with `policy`, for a search that follows.
  static Result<bool> validate_schema(const sorbix::index::Index& index, const std::filesystem::path& cache_dir,
                                      std::optional<sorbix::reader::IndexReader>* reader = nullptr,
                                      sorbix::reader::ReloadPolicy policy = sorbix::reader::ReloadPolicy::Manual);
  // `open` over the engine index opened already.
  static Result<ConversationIndex> open(sorbix::index::Index index);

  ConversationIndex(ConversationIndex&&) noexcept;
  ConversationIndex& operator=(ConversationIndex&&) noexcept;
  ~ConversationIndex();

  const IndexFields& fields() const noexcept;

  // True when this run created the index: nothing in it predates the run.
  bool is_new() const noexcept;

  // Tells how many bytes of logs the run is about to index, so that a small
  // update is still cut into enough runs to keep every worker busy.
  void expect_log_bytes(std::uint64_t bytes) noexcept;

  // A searcher of this index opened already (the start-up pass's, the
  // server's): the commits of this run apply their deletes through its
  // segment readers instead of opening every segment again.
  void share_open_segments(const sorbix::search::Searcher& searcher);

  // Queues one document per message, in order; the first failure drops the
  // rest and is returned (what was queued stays queued). Never commits.
  Result<void> build_message_documents(std::vector<ConversationMessage> messages, std::string_view source_file);

  // Queues documents of one log built with message_document, in order;
  // `index_bytes` is what they hold in memory (Document::heap_bytes summed).
  // Documents gather into runs that the writer's workers index as whole
  // segments, in the order added; a run goes to the writer once large
  // enough, at the delete of one of its files, and at commit. `index_bytes`
  // is the documents' Document::heap_bytes total, which the writer takes as
  // it is for its budget.
  Result<void> add_documents(std::vector<sorbix::schema::Document> documents, std::string_view source_file,
                             std::size_t index_bytes);

  // How many bytes of logs a run of logs made by its worker
  // (add_log_run) should take: at most the share of a worker's budget whose
  // documents fill one segment, less when the logs to index would not give
  // every worker a few runs, and cut so that the logs expected make a whole
  // number of rounds of the workers in runs of equal bytes.
  Result<std::uint64_t> run_log_bytes();

  // Queues a run of logs whose documents `source` makes on the indexing
  // worker that takes it (IndexWriter::add_document_source); `log_bytes` is
  // what its logs hold. The run is indexed after what was queued before it
  // and before what follows, as add_documents keeps them.
  Result<void> add_log_run(std::shared_ptr<sorbix::indexer::DocumentSource> source, std::uint64_t log_bytes);

  // Queues the deletion of every document of one log file (its source_file
  // term), applying to documents added before this call only.
  Result<void> delete_source_file(std::string_view source_file);

  // Makes every queued add and delete durable and visible.
  Result<void> commit();
  // Waits for the writer's merges to end: the failure of one to write the
  // index (a sync that failed after the last commit) is returned, so that a
  // pass that waits for them anyway says it.
  Result<void> end_merges();
  // The opstamp of the index's last commit: this writer's, else the one
  // the index had when opened (merges keep it).
  Result<std::uint64_t> committed_opstamp();

  // After a failure: drops the writer (abandoning what was queued or
  // written since the last commit) and removes every file of the index
  // that its committed segments do not name, so that a failed pass (a full
  // disk, say) does not leave its partial segments taking up room until some
  // later commit, which the full disk would fail. Does nothing when no
  // writer was opened. Failures are logged.
  void discard_uncommitted() noexcept;

 private:
  struct Impl;
  explicit ConversationIndex(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace threadseek
