#pragma once
// The conversation index as the MCP tools see it: the narrow set of
// operations of the searcher, the cache of indexed files, the incremental
// update and the session loader that the six tools call. The server owns one
// implementation for its whole run. (The pure steps - filtering, result
// blocks, the session view, exclusion patterns - are called directly.)
//
// The operations are those of the conversation index in src/shared; this
// interface lets the tools, the loop and their tests be built and run before
// (and independently of) that index; `open_conversations` gives the
// program's implementation (see live_index.cpp for what it does not
// offer yet).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "threadseek/index/cache_manager.h"
#include "threadseek/index/search_options.h"
#include "threadseek/base/error.h"
#include "threadseek/views/search_result.h"
#include "threadseek/views/session_view.h"

namespace threadseek::mcp {

// What a count of log files against the cache of indexed files gives.
using threadseek::StaleCounts;

// How far the index lags behind the logs, as the search tool reports it.
struct Staleness {
  std::optional<std::filesystem::path> newest;  // the newest log: the session in progress
  StaleCounts counts;                           // over every log but the newest
};

class Conversations {
 public:
  virtual ~Conversations() = default;

  // The searcher: hits widened with their context windows, in the order of
  // `options.sort_by`.
  virtual Result<std::vector<SearchResult>> search_with_context(SearchOptions options, std::uint64_t before,
                                                                std::uint64_t after) = 0;
  // The indexed messages of a session (the id or a prefix), by sequence number.
  virtual Result<std::vector<SearchHit>> session_messages(std::string_view session_id) = 0;
  // At most one message per id (a uuid or a prefix of one), in id order.
  virtual Result<std::vector<SearchHit>> messages_by_ids(std::span<const std::string> ids) = 0;

  // Lists the logs, finds the newest and counts the others against the cache
  // of indexed files as it is on disk now. Fails when the logs cannot be
  // listed or the cache file cannot be read.
  virtual Result<Staleness> staleness() = 0;
  // One indexing pass over the logs as they are listed now, under the
  // exclusive index lock, which the caller holds. Full: a fresh index is
  // built and swapped in. Incremental: the existing index is opened.
  // Afterwards the searcher is reopened, so later calls see the new state; on
  // failure the old searcher stays. Returns the counts made before the pass
  // (incremental). Fails when the logs cannot be listed.
  virtual Result<StaleCounts> reindex(bool full) = 0;

  // A whole session, from its log file or else from the index. Shared: the
  // implementation may keep it to answer the next page of the same session.
  virtual Result<std::shared_ptr<const LoadedSession>> load_session_messages(std::string_view session_id) = 0;
};

// The conversation index of `cache_folder`, after the start-up indexing pass.
Result<std::unique_ptr<Conversations>> open_conversations(const std::filesystem::path& cache_folder);

}  // namespace threadseek::mcp
