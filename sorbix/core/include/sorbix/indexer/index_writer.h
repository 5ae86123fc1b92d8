#pragma once
// The index writer: the only way documents enter an index and the only way
// they are deleted. Every operation gets an opstamp; added documents travel
// in batches over one bounded channel (10,000 batches) to a fixed set of
// indexing workers ("thrd-sorbix-index{n}"), each building one in-memory
// segment at a time within its share of the memory budget; deletes by term
// are queued and applied by opstamp; commit turns everything sent so far
// into a durable meta.json through the segment updater.
//
// One writer per index at a time, across processes: creating it takes the
// lock file ".sorbix-writer.lock", released when the writer is destroyed.
//
// add_document and delete_term may be called from several threads at once.
// Taking an opstamp and handing the operation over is one step under one
// lock, so the order of opstamps is the order in which workers and the
// delete queue see operations: a delete applies exactly to the documents
// added before it, whichever threads they came from. A document is checked
// before it is stamped; a bad one is refused alone and no worker sees it.
// Creation, commit and destruction need exclusive use of the writer.
//
// A worker that fails (an error, or an exception, which never leaves the
// thread) marks the writer killed: every later add fails and the next commit
// reports the worker's error. Destroying the writer abandons what was added
// since the last commit and waits for every worker.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/directory/lock.h"
#include "sorbix/index/index.h"
#include "sorbix/indexer/delete_queue.h"
#include "sorbix/indexer/operation.h"
#include "sorbix/indexer/segment_updater.h"
#include "sorbix/indexer/stamper.h"
#include "sorbix/schema/document.h"
#include "sorbix/schema/term.h"

namespace sorbix::indexer {

// Documents made by the worker that indexes them, piece after piece, on its
// own thread: nothing waits between a producer and the workers, and what a
// piece allocates is freed by the thread that allocated it, so its memory is
// reused by the next piece instead of piling up in another thread's heap.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // Puts the next piece of the run's documents in `out` (empty: nothing came
  // of this piece) and returns true; false once the run is done. Called on
  // one worker thread at a time, in order. An error ends the run and fails
  // the worker with it, as a failure to index the documents would: the next
  // commit reports it.
  virtual Result<bool> next(std::vector<schema::Document>& out) = 0;
  // What the last piece came from (a file's name, say), for the error of a
  // worker that runs out of memory while it indexes the piece; empty when
  // the pieces have no names.
  virtual std::string piece_name() const { return {}; }
};

// What one message of the operation channel carries: documents indexed in
// order by one worker. A run (from add_documents) fills segments of its own:
// the worker ends the segment it holds before the run and after it, so every
// such segment holds consecutive documents of the run, whichever worker took
// it and whenever.
struct AddBatch {
  std::vector<AddOperation> operations;
  bool own_segment = false;
  // A run's documents' heap bytes (Document::heap_bytes), counted against
  // what may wait in the channel until a worker takes it.
  std::size_t heap_bytes = 0;
  // A run made by its worker (add_document_source) instead of `operations`,
  // with the order keys reserved for its segments.
  std::shared_ptr<DocumentSource> source;
  std::uint64_t first_key = 0;
  std::uint64_t num_keys = 0;
};

inline constexpr std::size_t kOperationChannelCapacity = 10'000;
inline constexpr std::uint64_t kMemoryBudgetNumBytesMin = 15'000'000;
// The largest 32-bit value minus the flush margin.
inline constexpr std::uint64_t kMemoryBudgetNumBytesMax = 4'293'967'295;
// A worker flushes its segment once its memory use reaches the budget minus
// this margin, tested after each whole batch.
inline constexpr std::uint64_t kMarginInBytes = 1'000'000;
inline constexpr std::size_t kMaxNumThreads = 8;

struct ThreadSplit {
  std::size_t num_threads = 1;
  std::size_t budget_per_thread = 0;
  friend bool operator==(const ThreadSplit&, const ThreadSplit&) = default;
};

// min(processors, 8) workers, fewer (at least 1) when each would get less
// than 15,000,000 bytes; each gets the budget divided by their number.
ThreadSplit split_memory_budget(std::size_t processors, std::size_t memory_budget_in_bytes) noexcept;

// "{message}. A worker thread encountered an error (io::Error most likely)
// or panicked."
SorbixError error_in_index_worker_thread(std::string_view message);
// With the failed worker's error text when it is known: "{message}. A worker
// thread encountered an error: {cause}"; without, the text above.
SorbixError error_in_index_worker_thread(std::string_view message, const std::optional<std::string>& cause);

class IndexWriter {
 public:
  // IndexWriter::new: the index, its workers, their budget and the writer
  // lock already taken. InvalidArgument for a per-thread budget out of range;
  // on any error everything is released, the lock included.
  static Result<IndexWriter> create(const Index& index, std::size_t num_threads,
                                    std::size_t memory_budget_per_thread, DirectoryLock lock);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  ~IndexWriter();

  // Queues the document and returns its opstamp. The document's own error
  // when it cannot be indexed (nothing is stamped); ErrorInThread once a
  // worker failed.
  Result<Opstamp> add_document(schema::Document document);

  // Queues the documents as one run with consecutive opstamps and returns
  // the first (the next opstamp when the list is empty). Every document is
  // checked first: the first bad one is returned and nothing is stamped.
  // ErrorInThread once a worker failed. Blocks while as many runs as there
  // are workers wait for one, or while the runs waiting hold a quarter of
  // the writer's budget in documents (Document::heap_bytes), unless none
  // waits: a fast producer holds no more than that in memory besides the
  // runs being indexed.
  Result<Opstamp> add_documents(std::vector<schema::Document> documents);
  // The same with their heap bytes (Document::heap_bytes) already summed by
  // the caller, who built the documents: they are not walked a second time.
  Result<Opstamp> add_documents(std::vector<schema::Document> documents, std::size_t heap_bytes);

  // Queues a run whose documents `source` makes on the worker that takes it,
  // piece after piece, each indexed as it comes into segments of the run's
  // own (as a run of add_documents). The run takes `max_segments` opstamps
  // (at least one), enough for the most segments it can fill: its segments
  // are keyed by them, so they stand where the run was queued, and all its
  // documents carry the first, as if added when the run was queued (a delete
  // queued later applies to them, one queued before does not, whenever the
  // worker makes them). Waits as add_documents does while as many runs as
  // there are workers wait for one. A document the writer cannot index fails
  // its worker as an error writing it would (the next commit reports it): a
  // source makes only documents of the schema. ErrorInThread once a worker
  // failed.
  Result<void> add_document_source(std::shared_ptr<DocumentSource> source, std::size_t max_segments);

  // Keeps the index in the order documents were added: segments stand in
  // meta.json by the opstamp of their first document (their ids begin with
  // it), and only runs of neighbouring committed segments are merged, in
  // that order. With documents added through add_documents, the address
  // order of the documents is then the order they were added in, however
  // the work was spread over the workers, cut into segments, committed or
  // merged; equal scores and equal sort values come back in that order.
  // Call before adding anything.
  void preserve_document_order();
  // Readers of the committed segments opened already (those of a searcher of
  // this index): commits use them to apply deletes instead of opening those
  // segments again. SegmentUpdater::offer_open_readers.
  void offer_open_readers(std::span<const index::SegmentReader> readers);

  // Queues the deletion of every document holding `term` added before this
  // call and returns its opstamp. Never fails: a term of a field that is not
  // indexed is only stamped.
  Opstamp delete_term(const schema::Term& term);

  // Makes every add and delete so far durable and visible (a new meta.json);
  // the commit's opstamp. After a failed commit the writer may only be
  // destroyed.
  Result<Opstamp> commit();
  // Waits for the merges started so far (and those they start) to end. A
  // merge ends after the commit that let it start, so a failure of its end
  // to write the index (a failed sync of meta.json or of the record of the
  // files) would otherwise be said to nobody: the first one not said before
  // is returned. The index is whole either way.
  Status wait_merges();

  std::size_t num_threads() const noexcept;
  std::size_t memory_budget_per_thread() const noexcept;
  const Index& index() const noexcept;
  const SegmentUpdater& segment_updater() const noexcept;

 private:
  struct Inner;
  explicit IndexWriter(std::unique_ptr<Inner> inner) noexcept;
  std::unique_ptr<Inner> inner_;
};

}  // namespace sorbix::indexer
