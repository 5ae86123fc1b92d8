#include "sorbix/indexer/index_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "concurrency/channel.h"
#include "indexer/deletes.h"
#include "indexer/segment_writer.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/log.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/service_thread.h"
#include "sorbix/common/try.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/term_query.h"
#include "sorbix/query/weight.h"

namespace sorbix::indexer {

namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::index_writer";
constexpr std::string_view kLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";

// How long a worker waiting for work keeps the memory of its last segment:
// while a pass goes on, runs follow each other faster than this; after its
// last runs the merges may go on for seconds, and their peak should not
// meet the workers' memory.
constexpr std::chrono::milliseconds kIdleWorkerKeepsMemory{250};

using BatchSender = concurrency::Sender<AddBatch>;
using BatchReceiver = concurrency::Receiver<AddBatch>;

// The next non-empty batch (documents, or a source of them); nothing once
// the channel has ended.
std::optional<AddBatch> next_batch(BatchReceiver& receiver) {
  while (auto batch = receiver.recv()) {
    if (!batch->operations.empty() || batch->source) return batch;
  }
  return std::nullopt;
}

}  // namespace

ThreadSplit split_memory_budget(std::size_t processors, std::size_t memory_budget_in_bytes) noexcept {
  std::size_t num_threads = std::min(std::max<std::size_t>(processors, 1), kMaxNumThreads);
  if (memory_budget_in_bytes / num_threads < kMemoryBudgetNumBytesMin) {
    num_threads = std::max<std::size_t>(1, memory_budget_in_bytes / kMemoryBudgetNumBytesMin);
  }
  return ThreadSplit{num_threads, memory_budget_in_bytes / num_threads};
}

SorbixError error_in_index_worker_thread(std::string_view message) {
  return SorbixError::error_in_thread(
      fmt::format("{}. A worker thread encountered an error (io::Error most likely) or panicked.", message));
}

SorbixError error_in_index_worker_thread(std::string_view message, const std::optional<std::string>& cause) {
  if (!cause) return error_in_index_worker_thread(message);
  return SorbixError::error_in_thread(fmt::format("{}. A worker thread encountered an error: {}", message, *cause));
}

// ---------------------------------------------------------------------------

namespace {

// Counts the runs (add_documents) waiting in a channel and the heap bytes of
// their documents: a producer waits while `limit` runs are queued or while
// its run would take the queued bytes past `byte_limit`, until a worker takes
// one or the gate is closed (a worker failed, so nobody may ever take them).
// A run is always let in when none waits, however large.
class QueuedRunBudget {
 public:
  QueuedRunBudget(std::size_t limit, std::size_t byte_limit) noexcept
      : limit_(std::max<std::size_t>(limit, 1)), byte_limit_(byte_limit) {}
  // False once closed.
  bool acquire(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return closed_ || waiting_ == 0 || (waiting_ < limit_ && waiting_bytes_ + bytes <= byte_limit_);
    });
    if (closed_) return false;
    ++waiting_;
    waiting_bytes_ += bytes;
    return true;
  }
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_ > 0) --waiting_;
      waiting_bytes_ -= std::min(waiting_bytes_, bytes);
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t limit_;
  std::size_t byte_limit_;
  std::size_t waiting_ = 0;
  std::size_t waiting_bytes_ = 0;
  bool closed_ = false;
};

// Shared by the writer and its workers; replaced at every commit. Killed
// when a worker fails: adds fail from then on, and no new worker starts on
// its channel. The first failure's text is kept, so that what the caller of
// an add sees names the cause ("No space left on device"), not only that a
// worker died.
class IndexWriterBomb;

struct IndexWriterStatus : std::enable_shared_from_this<IndexWriterStatus> {
  IndexWriterStatus(BatchReceiver r, std::size_t run_limit, std::size_t run_byte_limit)
      : receiver(std::move(r)), gate(std::make_shared<QueuedRunBudget>(run_limit, run_byte_limit)) {}
  std::atomic<bool> is_alive{true};
  std::shared_mutex mutex;
  std::optional<BatchReceiver> receiver;
  std::shared_ptr<QueuedRunBudget> gate;
  std::optional<std::string> failure;  // guarded by mutex

  std::optional<BatchReceiver> operation_receiver() {
    std::shared_lock lock(mutex);
    return receiver;
  }
  // Recorded before the kill, so that whoever sees the writer dead finds it.
  void record_failure(std::string text) {
    std::unique_lock lock(mutex);
    if (!failure) failure = std::move(text);
  }
  std::optional<std::string> failure_text() {
    std::shared_lock lock(mutex);
    return failure;
  }
  void kill() {
    is_alive.store(false);
    gate->close();
    std::unique_lock lock(mutex);
    receiver.reset();
  }
  // A guard for a worker that starts on this status.
  IndexWriterBomb create_bomb();
};

// Owned by one worker: unless defused, destroying it kills the status, so a
// worker that returns an error or dies by an exception stops every later add
// instead of leaving producers to feed a channel nobody reads.
class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(std::shared_ptr<IndexWriterStatus> status) noexcept : status_(std::move(status)) {}
  IndexWriterBomb(const IndexWriterBomb&) = delete;
  IndexWriterBomb& operator=(const IndexWriterBomb&) = delete;
  ~IndexWriterBomb() {
    if (status_) status_->kill();
  }
  void defuse() noexcept { status_.reset(); }
  // The error the worker ends with, kept for the writer's later failures.
  void record(const SorbixError& error) {
    if (status_) status_->record_failure(error.display());
  }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
};

IndexWriterBomb IndexWriterStatus::create_bomb() { return IndexWriterBomb(shared_from_this()); }

// What a finished worker leaves for the one who joins it.
struct WorkerOutcome {
  std::optional<Status> result;  // absent: the thread died by an exception that says nothing
};

// The failure of a worker that died by the exception `thrown`: what it was
// (out of memory, most often) goes into the error the writer reports, not
// only that a worker failed. Nothing when the exception tells nothing, or
// when even the text of it cannot be had.
std::optional<Status> thrown_failure(const std::exception_ptr& thrown) noexcept {
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      return std::unexpected(SorbixError::error_in_thread("An indexing worker thread failed: out of memory"));
    } catch (const std::exception& e) {
      return std::unexpected(SorbixError::error_in_thread(fmt::format("An indexing worker thread failed: {}", e.what())));
    }
  } catch (...) {
  }
  return std::nullopt;
}

// What one worker thread indexes between two commits: the channel of the
// period and its status, and where it stands in the delete queue.
struct WorkerAssignment {
  std::shared_ptr<IndexWriterStatus> status;
  BatchReceiver receiver;
  DeleteCursor cursor;
};

// Shared by the writer and one worker thread, which lives as long as the
// writer: it indexes one assignment after the other, so that what it keeps
// from segment to segment (its arena and term table, its sorting buffers)
// stays mapped through commits instead of being given back and faulted in
// again by a new thread after each of them.
struct WorkerMailbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WorkerAssignment> next;  // handed over by the writer
  std::optional<WorkerOutcome> outcome;  // of the last assignment, until taken
  bool stopping = false;                 // the writer is going: end once idle

  void assign(WorkerAssignment assignment) {
    {
      std::lock_guard lock(mutex);
      next.emplace(std::move(assignment));
    }
    changed.notify_all();
  }
  // Waits for the outcome of the assignment being indexed.
  WorkerOutcome take_outcome() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return outcome.has_value(); });
    WorkerOutcome taken = std::move(*outcome);
    outcome.reset();
    return taken;
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }
};

// Finalizes one filled segment, applies the deletes it must see and hands it
// to the updater.
Status flush_segment(SegmentWriter writer, const index::Segment& segment, const SegmentUpdater& updater,
                     DeleteCursor& cursor) {
  // The writer is going away: the segment is abandoned and its files are
  // left to garbage collection.
  if (!updater.is_alive()) return {};
  const std::uint32_t max_doc = writer.max_doc();
  SORBIX_ASSERT(max_doc > 0, "assertion failed: max_doc > 0");
  SORBIX_ASSIGN_OR_RETURN(auto&& doc_opstamps, std::move(writer).finalize());
  const index::Segment flushed = segment.with_max_doc(max_doc);
  SORBIX_ASSIGN_OR_RETURN(auto&& alive, apply_deletes(flushed, cursor, doc_opstamps));
  flushed.meta().untrack_temp_docstore();
  return updater.schedule_add_segment(SegmentEntry(flushed.meta(), cursor, std::move(alive))).wait();
}

// What indexing one batch into segments leaves behind: a batch taken from
// the channel that has to start a segment of its own.
using Leftover = std::optional<AddBatch>;

// One or more segments from `first` and what follows it. A run of its own
// (own_segment) fills segments with nothing else, starting a new one
// whenever the budget is reached inside it. Other batches share a segment
// until the budget is reached, the channel ends or a run comes next, which
// is handed back. Each segment is keyed by the opstamp of its first
// document.
Result<Leftover> index_documents(const Index& index, std::uint64_t budget, AddBatch first, BatchReceiver& receiver,
                                 const SegmentUpdater& updater, DeleteCursor& worker_cursor) {
  const std::uint64_t flush_limit = budget - kMarginInBytes;
  std::optional<AddBatch> batch(std::move(first));
  std::size_t next_op = 0;  // within *batch
  while (batch) {
    // Deletes older than the first document of this segment cannot
    // concern any of its documents.
    const Opstamp first_opstamp = batch->operations[next_op].opstamp;
    worker_cursor.skip_to(first_opstamp);
    DeleteCursor cursor = worker_cursor;
    const index::Segment segment = index.new_segment(SegmentId::ordered(first_opstamp));
    // A run fills its segments alone: the segment holds at most the rest of it.
    std::optional<std::size_t> expected_docs;
    if (batch->own_segment) expected_docs = batch->operations.size() - next_op;
    SORBIX_ASSIGN_OR_RETURN(auto&& writer, SegmentWriter::for_segment(budget, segment, expected_docs));
    Leftover leftover;
    bool full = false;
    while (batch) {
      const bool own = batch->own_segment;
      auto& ops = batch->operations;
      for (; next_op < ops.size(); ++next_op) {
        // Inside a run the budget is tested before each document, so a large
        // run continues in a new segment; other batches are tested whole.
        if (own && writer.max_doc() > 0 && writer.mem_usage() >= flush_limit) {
          full = true;
          break;
        }
        SORBIX_TRY(writer.add_document(std::move(ops[next_op])));
      }
      if (full) break;  // the rest of the run goes to the next segment
      next_op = 0;
      if (own) {
        batch.reset();
        break;
      }
      if (writer.mem_usage() >= flush_limit) {
        LOG_INFO(kLogTarget, "Buffer limit reached, flushing segment with maxdoc={}.", writer.max_doc());
        batch.reset();
        break;
      }
      batch = next_batch(receiver);
      if (batch && batch->own_segment) {
        leftover = std::move(batch);
        batch.reset();
      }
    }
    if (full) LOG_INFO(kLogTarget, "Buffer limit reached, flushing segment with maxdoc={}.", writer.max_doc());
    SORBIX_TRY(flush_segment(std::move(writer), segment, updater, cursor));
    if (leftover) return leftover;
    if (!full) return Leftover{};
  }
  return Leftover{};
}

// A run made by its worker: each piece is indexed as it comes, so its
// documents live only until they are recorded. Every document of the run
// counts as added when the run was queued (its first key is that opstamp):
// the deletes it meets are those queued after it, however late its worker
// makes it. The run's segments take its reserved keys in turn (should it
// fill more than it reserved, the last ones share the last key). A writer
// going away stops it between pieces.
Status index_source_run(const Index& index, std::uint64_t budget, const AddBatch& run, const SegmentUpdater& updater,
                        DeleteCursor& worker_cursor) {
  const Opstamp opstamp = run.first_key;
  // Deletes older than the run cannot concern it.
  worker_cursor.skip_to(opstamp);
  const std::uint64_t flush_limit = budget - kMarginInBytes;
  std::optional<SegmentWriter> writer;
  std::optional<index::Segment> segment;
  DeleteCursor cursor = worker_cursor;
  std::uint64_t segments = 0;
  std::vector<schema::Document> piece;
  while (updater.is_alive()) {
    piece.clear();
    SORBIX_ASSIGN_OR_RETURN(const bool more, run.source->next(piece));
    if (!more) break;
    if (piece.empty()) continue;
    auto index_piece = [&]() -> Status {
      for (schema::Document& document : piece) {
        if (writer && writer->mem_usage() >= flush_limit) {
          LOG_INFO(kLogTarget, "Buffer limit reached, flushing segment with maxdoc={}.", writer->max_doc());
          SORBIX_TRY(flush_segment(std::move(*writer), *segment, updater, cursor));
          writer.reset();
        }
        if (!writer) {
          cursor = worker_cursor;
          const std::uint64_t key = run.first_key + std::min(segments, run.num_keys - 1);
          ++segments;
          segment.emplace(index.new_segment(SegmentId::ordered(key)));
          SORBIX_ASSIGN_OR_RETURN(auto&& created, SegmentWriter::for_segment(budget, *segment));
          writer.emplace(std::move(created));
        }
        SORBIX_TRY(writer->add_document(AddOperation{opstamp, std::move(document)}));
      }
      return {};
    };
    try {
      SORBIX_TRY(index_piece());
    } catch (const std::bad_alloc&) {
      // The worker's failure names the piece (a huge log, say); the segment
      // goes with the worker.
      const std::string name = run.source->piece_name();
      return std::unexpected(SorbixError::error_in_thread(
          name.empty() ? std::string("An indexing worker thread failed: out of memory")
                       : fmt::format("An indexing worker thread failed: out of memory while indexing {}", name)));
    }
  }
  if (writer) SORBIX_TRY(flush_segment(std::move(*writer), *segment, updater, cursor));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

struct IndexWriter::Inner {
  struct Worker {
    ServiceThread thread;  // "thrd-sorbix-index{n}"
    std::shared_ptr<WorkerMailbox> mailbox;
  };

  Inner(const Index& idx, std::size_t threads, std::size_t budget, DirectoryLock lk, Stamper st, DeleteQueue queue,
        SegmentUpdater updater, DocumentValidator document_validator)
      : lock(std::move(lk)),
        index(idx),
        validator(std::move(document_validator)),
        memory_budget_per_thread(budget),
        num_threads(threads),
        stamper(std::move(st)),
        delete_queue(std::move(queue)),
        segment_updater(std::move(updater)) {}

  ~Inner() {
    // Started merges end and are installed, then no meta.json is written any
    // more, workers drop their segments and no merge thread is left.
    segment_updater.stop();
    {
      std::lock_guard guard(producer_mutex);
      // What is still queued is lost either way: drop it rather than index it.
      sender.abandon();
    }
    for (Worker& w : workers) w.mailbox->stop();
    for (Worker& w : workers) w.thread.join();
    workers.clear();
  }

  // Declared first: released last, after every thread is gone.
  DirectoryLock lock;
  Index index;
  DocumentValidator validator;
  std::size_t memory_budget_per_thread;
  std::size_t num_threads;
  std::uint64_t worker_id = 0;
  Stamper stamper;
  DeleteQueue delete_queue;
  SegmentUpdater segment_updater;
  // Held while an opstamp is taken and its operation handed over, so that
  // opstamp order is the order in which operations reach the workers and
  // the delete queue.
  std::mutex producer_mutex;
  std::shared_ptr<IndexWriterStatus> status;
  BatchSender sender;
  std::vector<Worker> workers;

  void new_channel() {
    auto [tx, rx] = concurrency::bounded_channel<AddBatch>(kOperationChannelCapacity);
    std::lock_guard guard(producer_mutex);
    sender = std::move(tx);  // the old channel ends once its queue is drained
    // Runs waiting for a worker hold at most a quarter of the budget.
    status = std::make_shared<IndexWriterStatus>(std::move(rx), num_threads, num_threads * memory_budget_per_thread / 4);
  }

  // The status's channel for `worker`, or a new thread for it when there is
  // none.
  Status add_indexing_worker(Worker* worker = nullptr) {
    auto receiver = status->operation_receiver();
    if (!receiver) {
      if (auto cause = status->failure_text()) {
        return std::unexpected(
            SorbixError::error_in_thread(fmt::format("The index writer was killed. An indexing worker failed: {}", *cause)));
      }
      return std::unexpected(SorbixError::error_in_thread(
          "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance."));
    }
    WorkerAssignment assignment{status, std::move(*receiver), delete_queue.cursor()};
    if (worker != nullptr) {
      worker->mailbox->assign(std::move(assignment));
      return {};
    }
    auto mailbox = std::make_shared<WorkerMailbox>();
    mailbox->next.emplace(std::move(assignment));
    const std::string name = fmt::format("thrd-sorbix-index{}", worker_id);
    try {
      ServiceThread thread(name, [mailbox, idx = index, budget = memory_budget_per_thread, updater = segment_updater] {
        run_worker(idx, budget, updater, *mailbox);
      });
      workers.push_back(Worker{std::move(thread), std::move(mailbox)});
    } catch (const std::system_error& e) {
      return std::unexpected(SorbixError::io(io::IoError::from_errno(e.code().value())));
    }
    ++worker_id;
    return {};
  }

  // One worker thread: its assignments in turn, until the writer stops it or
  // one of them fails.
  static void run_worker(const Index& index, std::uint64_t budget, const SegmentUpdater& updater,
                         WorkerMailbox& mailbox) {
    for (;;) {
      std::optional<WorkerAssignment> assignment;
      {
        std::unique_lock lock(mailbox.mutex);
        mailbox.changed.wait(lock, [&] { return mailbox.next.has_value() || mailbox.stopping; });
        if (mailbox.stopping) return;
        assignment = std::move(mailbox.next);
        mailbox.next.reset();
      }
      WorkerOutcome outcome;
      {
        std::shared_ptr<QueuedRunBudget> gate = assignment->status->gate;
        IndexWriterBomb bomb = assignment->status->create_bomb();
        assignment->status.reset();
        try {
          outcome.result = worker_loop(index, budget, assignment->receiver, updater, assignment->cursor, bomb, gate);
        } catch (...) {
          // The bomb kills the status; the writer reports what was thrown.
          outcome.result = thrown_failure(std::current_exception());
        }
        if (outcome.result && !*outcome.result) bomb.record(outcome.result->error());
      }
      assignment.reset();  // the channel and cursor of the period go
      const bool failed = !outcome.result || !*outcome.result;
      {
        std::lock_guard lock(mailbox.mutex);
        mailbox.outcome.emplace(std::move(outcome));
      }
      mailbox.changed.notify_all();
      if (failed) return;
    }
  }

  static Status worker_loop(const Index& index, std::uint64_t budget, BatchReceiver& receiver,
                            const SegmentUpdater& updater, DeleteCursor& cursor, IndexWriterBomb& bomb,
                            const std::shared_ptr<QueuedRunBudget>& gate) {
    std::optional<AddBatch> batch;
    for (;;) {
      if (!batch) {
        // Memory kept for the next segment goes back once no work came for
        // a while (the last runs are indexed; merges may run long after).
        if (SegmentWriter::keeps_memory() && !receiver.wait_ready_for(kIdleWorkerKeepsMemory)) {
          SegmentWriter::release_kept_memory();
        }
        batch = next_batch(receiver);
      }
      if (!batch) {
        bomb.defuse();
        return {};
      }
      SORBIX_ASSERT(!batch->operations.empty() || batch->source, "assertion failed: !batch.is_empty()");
      // A run leaves the gate once a worker holds it.
      if (batch->own_segment) gate->release(batch->heap_bytes);
      if (batch->source) {
        SORBIX_TRY(index_source_run(index, budget, *batch, updater, cursor));
        batch.reset();
        continue;
      }
      SORBIX_ASSIGN_OR_RETURN(auto&& leftover,
          index_documents(index, budget, std::move(*batch), receiver, updater, cursor));
      batch = std::move(leftover);
    }
  }

  Result<Opstamp> commit() {
    LOG_INFO(kLogTarget, "Preparing commit");
    new_channel();
    // Each worker ends the period once the old channel is drained, and is
    // handed the new channel; a failed one is gone, and the writer goes on
    // without it.
    for (std::size_t i = 0; i < workers.size(); ++i) {
      Worker& w = workers[i];
      WorkerOutcome outcome = w.mailbox->take_outcome();
      std::optional<SorbixError> failure;
      if (!outcome.result) {
        failure = SorbixError::error_in_thread("An indexing worker thread failed.");
      } else if (!*outcome.result) {
        failure = std::move(outcome.result->error());
      } else if (auto s = add_indexing_worker(&w); !s) {
        failure = std::move(s.error());
      }
      if (failure) {
        // This worker is dropped: its thread ended after its failure, or is
        // idle when the new channel was refused to it. The workers not
        // waited for yet end their period by themselves; the next commit
        // waits for them and hands them its channel.
        w.mailbox->stop();
        w.thread.join();
        workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
        return std::unexpected(std::move(*failure));
      }
    }
    const Opstamp commit_opstamp = stamper.stamp();
    LOG_INFO(kLogTarget, "Prepared commit {}", commit_opstamp);
    LOG_INFO("sorbix::indexer::prepared_commit", "committing {}", commit_opstamp);
    return segment_updater.schedule_commit(commit_opstamp, std::nullopt).wait();
  }

  Result<Opstamp> add_document(schema::Document document) {
    // Checked before stamping: a bad document is refused alone and never
    // reaches a worker, whose whole segment it would otherwise cost.
    SORBIX_TRY(validator.check(document));
    std::lock_guard guard(producer_mutex);
    const Opstamp opstamp = stamper.stamp();
    AddBatch batch;
    batch.operations.push_back(AddOperation{opstamp, std::move(document)});
    if (!status->is_alive.load() || !sender.send(std::move(batch))) {
      return std::unexpected(error_in_index_worker_thread("An index writer was killed.", status->failure_text()));
    }
    return opstamp;
  }

  Result<Opstamp> add_documents(std::vector<schema::Document> documents, std::optional<std::size_t> known_heap_bytes) {
    std::size_t heap_bytes = known_heap_bytes.value_or(0);
    for (const schema::Document& document : documents) {
      SORBIX_TRY(validator.check(document));
      if (!known_heap_bytes) heap_bytes += document.heap_bytes();
    }
    if (documents.empty()) return stamper.peek();
    // Waiting happens outside the producer lock, so deletes and single adds
    // from other threads are not held up by a full gate.
    std::shared_ptr<IndexWriterStatus> current;
    {
      std::lock_guard guard(producer_mutex);
      current = status;
    }
    if (!current->is_alive.load() || !current->gate->acquire(heap_bytes)) {
      return std::unexpected(error_in_index_worker_thread("An index writer was killed.", current->failure_text()));
    }
    std::lock_guard guard(producer_mutex);
    AddBatch batch;
    batch.own_segment = true;
    batch.heap_bytes = heap_bytes;
    batch.operations.reserve(documents.size());
    const Opstamp first = stamper.stamps(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      batch.operations.push_back(AddOperation{first + i, std::move(documents[i])});
    }
    if (!status->is_alive.load() || !sender.send(std::move(batch))) {
      current->gate->release(heap_bytes);
      return std::unexpected(error_in_index_worker_thread("An index writer was killed.", status->failure_text()));
    }
    return first;
  }

  Result<void> add_document_source(std::shared_ptr<DocumentSource> source, std::size_t max_segments) {
    std::shared_ptr<IndexWriterStatus> current;
    {
      std::lock_guard guard(producer_mutex);
      current = status;
    }
    // Documents made on the worker hold nothing while the run waits: only
    // the count of runs waiting holds the producer back.
    if (!current->is_alive.load() || !current->gate->acquire(0)) {
      return std::unexpected(error_in_index_worker_thread("An index writer was killed.", current->failure_text()));
    }
    std::lock_guard guard(producer_mutex);
    AddBatch batch;
    batch.own_segment = true;
    batch.source = std::move(source);
    batch.num_keys = std::max<std::size_t>(max_segments, 1);
    batch.first_key = stamper.stamps(batch.num_keys);
    if (!status->is_alive.load() || !sender.send(std::move(batch))) {
      current->gate->release(0);
      return std::unexpected(error_in_index_worker_thread("An index writer was killed.", status->failure_text()));
    }
    return {};
  }

  Opstamp delete_term(const schema::Term& term) {
    // Document ids are all a delete needs. A weight that cannot be built (a
    // field that is not indexed) matches nothing: the delete is only stamped.
    const query::TermQuery query(term, schema::IndexRecordOption::Basic);
    auto weight = query.weight(query::EnableScoring::disabled_from_schema(index.schema()));
    std::shared_ptr<const query::Weight> target;
    if (weight) target = std::move(*weight);
    std::lock_guard guard(producer_mutex);
    const Opstamp opstamp = stamper.stamp();
    if (target) delete_queue.push(DeleteOperation{opstamp, std::move(target)});
    return opstamp;
  }
};

Result<IndexWriter> IndexWriter::create(const Index& index, std::size_t num_threads,
                                        std::size_t memory_budget_per_thread, DirectoryLock lock) {
  if (memory_budget_per_thread < kMemoryBudgetNumBytesMin) {
    return std::unexpected(SorbixError::invalid_argument(
        fmt::format("The memory arena in bytes per thread needs to be at least {}.", kMemoryBudgetNumBytesMin)));
  }
  if (memory_budget_per_thread >= kMemoryBudgetNumBytesMax) {
    return std::unexpected(SorbixError::invalid_argument(
        fmt::format("The memory arena in bytes per thread cannot exceed {}", kMemoryBudgetNumBytesMax)));
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& validator, DocumentValidator::for_index(index));
  DeleteQueue delete_queue;
  SORBIX_ASSIGN_OR_RETURN(auto&& metas, index.load_metas());
  Stamper stamper(metas.opstamp);
  SORBIX_ASSIGN_OR_RETURN(auto&& updater, SegmentUpdater::create(index, stamper, delete_queue.cursor()));
  auto inner = std::make_unique<Inner>(index, num_threads, memory_budget_per_thread, std::move(lock), stamper,
                                       delete_queue, std::move(updater), std::move(validator));
  inner->new_channel();
  for (std::size_t i = 0; i < num_threads; ++i) {
    SORBIX_TRY(inner->add_indexing_worker());
  }
  return IndexWriter(std::move(inner));
}

IndexWriter::IndexWriter(std::unique_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&&) noexcept = default;
IndexWriter::~IndexWriter() = default;

Result<Opstamp> IndexWriter::add_document(schema::Document document) {
  return inner_->add_document(std::move(document));
}
Result<Opstamp> IndexWriter::add_documents(std::vector<schema::Document> documents) {
  return inner_->add_documents(std::move(documents), std::nullopt);
}
Result<Opstamp> IndexWriter::add_documents(std::vector<schema::Document> documents, std::size_t heap_bytes) {
  return inner_->add_documents(std::move(documents), heap_bytes);
}
Result<void> IndexWriter::add_document_source(std::shared_ptr<DocumentSource> source, std::size_t max_segments) {
  return inner_->add_document_source(std::move(source), max_segments);
}
void IndexWriter::preserve_document_order() { inner_->segment_updater.preserve_document_order(); }
void IndexWriter::offer_open_readers(std::span<const index::SegmentReader> readers) {
  inner_->segment_updater.offer_open_readers(readers);
}
Opstamp IndexWriter::delete_term(const schema::Term& term) { return inner_->delete_term(term); }
Result<Opstamp> IndexWriter::commit() { return inner_->commit(); }
Status IndexWriter::wait_merges() { return inner_->segment_updater.wait_merges(); }
std::size_t IndexWriter::num_threads() const noexcept { return inner_->num_threads; }
std::size_t IndexWriter::memory_budget_per_thread() const noexcept { return inner_->memory_budget_per_thread; }
const Index& IndexWriter::index() const noexcept { return inner_->index; }
const SegmentUpdater& IndexWriter::segment_updater() const noexcept { return inner_->segment_updater; }

}  // namespace sorbix::indexer

namespace sorbix::index {

Result<indexer::IndexWriter> Index::writer(std::size_t memory_budget_in_bytes) const {
  const indexer::ThreadSplit split = indexer::split_memory_budget(available_processors(), memory_budget_in_bytes);
  return writer_with_num_threads(split.num_threads, memory_budget_in_bytes);
}

Result<indexer::IndexWriter> Index::writer_with_num_threads(std::size_t num_threads,
                                                            std::size_t memory_budget_in_bytes) const {
  num_threads = std::max<std::size_t>(num_threads, 1);
  auto lock = directory().acquire_lock(directory::index_writer_lock());
  if (!lock) return std::unexpected(SorbixError::lock_failure(std::move(lock.error()), std::string(indexer::kLockText)));
  return indexer::IndexWriter::create(*this, num_threads, memory_budget_in_bytes / num_threads, std::move(*lock));
}

}  // namespace sorbix::index
