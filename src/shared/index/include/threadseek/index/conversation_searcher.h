#pragma once
// The read side of the conversation index: opens the index of the cache
// folder without a writer, turns a SearchOptions request into one engine
// query (the user's query text plus project, session and date conditions),
// collects the best hits by score or by time and reads each back as a
// SearchHit. Also the reads by session and by message id, and the search with
// context windows.
//
// One thread uses a searcher at a time. Its reader follows the commits of any
// writer; its copy of the per-session message counts stays as it was at open.
// Each call takes one snapshot of the index at its start.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/search_options.h"
#include "threadseek/base/error.h"
#include "threadseek/views/search_result.h"
#include "threadseek/views/session_view.h"

namespace threadseek {

// What the overview reports count of a sample of hits: the hits, and for
// the stats report those with code and with errors, their session message
// counts summed and the hits per session; for the topics report the hits
// per project, technology, code language and tool (a tag listed twice in
// one message counts twice). The other report's figures stay empty.
enum class TallyParts : std::uint8_t { Stats, Topics };
struct SampleTally {
  std::uint64_t sampled = 0;
  std::uint32_t with_code = 0;
  std::uint32_t with_error = 0;
  std::uint64_t interactions = 0;
  std::unordered_map<std::string, std::uint32_t> sessions, projects, technologies, code_languages, tools;

  bool operator==(const SampleTally&) const = default;
};

// The tally counted from hits read back from the document store.
SampleTally tally_hits(std::span<const SearchHit> hits, TallyParts parts);

class ConversationSearcher {
 public:
  // Opens the index of `cache_dir` for reading; the engine's errors as they
  // come.
  static Result<ConversationSearcher> open(const std::filesystem::path& cache_dir, const CacheManager& cache);
  // Over the engine index of `cache_dir` and a reader of it opened already
  // (by the start-up pass): the reader follows commits only as it was built
  // to, which for a process that searches once is never.
  static Result<ConversationSearcher> open(const std::filesystem::path& cache_dir,
                                           std::map<std::string, std::uint64_t> session_counts,
                                           sorbix::index::Index index, sorbix::reader::IndexReader reader);

  // After a commit of this process: the reader takes the committed index
  // (opening only the segments the commit wrote and the delete files it
  // changed), the new segments are checked as open checks them, and the
  // per-session counts become `session_counts`. On failure the counts stay
  // and the error comes as open's would; the reader then holds what it
  // could load, as its own reload after the commit would.
  Result<void> reload(std::map<std::string, std::uint64_t> session_counts);
  // The same, the per-session counts kept (set them after, once known).
  Result<void> reload();
  void set_session_counts(std::map<std::string, std::uint64_t> session_counts) noexcept;

  ConversationSearcher(ConversationSearcher&&) noexcept;
  ConversationSearcher& operator=(ConversationSearcher&&) noexcept;
  ~ConversationSearcher();

  // The hits in collector order (best score first, or by time), after the
  // session-prefix and project-folder checks; at most `limit`, never padded.
  // A limit of 0 gives no hits.
  Result<std::vector<SearchHit>> search(SearchOptions options) const;

  // search, each hit widened with `before` and `after` messages of its
  // session, ordered as the options ask. With options.kept_hits only the hits
  // it keeps are widened, and with options.kept_wanted the index is asked
  // for further hits until it keeps that many or there are none left. With
  // options.filter the results are the filter's over every hit, decided as
  // the hits are collected: one collection, and stored documents read for
  // the results and their windows.
  Result<std::vector<SearchResult>> search_with_context(SearchOptions options, std::uint64_t before,
                                                        std::uint64_t after) const;

  // The tally of the hits search() gives for the query "*" with `project`,
  // relevance order and `limit`, counted from the fast fields: the same
  // documents, the same project-folder check, and the same failure on a
  // document without a usable message type, without reading the store.
  Result<SampleTally> sample_tally(const std::optional<std::string>& project, std::uint64_t limit,
                                   TallyParts parts) const;

  // The indexed messages of a session (an id or the start of one, split at
  // "-" into whole groups), at most 5000, by sequence number.
  Result<std::vector<SearchHit>> session_messages(std::string_view session_id) const;

  // At most one message per id (a uuid or a prefix of whole groups), in id
  // order; ids that match nothing add nothing.
  Result<std::vector<SearchHit>> messages_by_ids(std::span<const std::string> ids) const;

  // How many stored documents this searcher's reads have read so far.
  std::uint64_t stored_reads() const noexcept;

  // The engine searcher of the reader's current snapshot.
  sorbix::search::Searcher engine_searcher() const;

 private:
  struct Impl;
  explicit ConversationSearcher(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// A whole session: its log file parsed in full when one matches the id, else
// the session as the index holds it (content may have been cut at indexing).
Result<LoadedSession> load_session_messages(const std::filesystem::path& cache_dir, std::string_view session_id);
// The two halves of that: a session's log file parsed and tagged, and a
// session read back from the index through an open searcher.
Result<LoadedSession> load_session_file(const std::filesystem::path& file);
Result<LoadedSession> load_session_from_index(const ConversationSearcher& searcher, std::string_view session_id);

// A message read back from the index as a conversation record: cwd is the
// hit's project folder; parent uuid, model and agent id absent.
ConversationMessage message_from_hit(const SearchHit& hit);

}  // namespace threadseek
