// The conversation index behind the MCP tools: the start-up indexing pass,
// the cache of indexed files, the incremental update, the conversation
// searcher (replaced after each reindex) and session loading.

#include <memory>
#include <utility>

#include "sorbix/common/log.h"
#include "threadseek/mcp/conversations.h"
#include "threadseek/mcp/server.h"
#include "threadseek/shared/cache_manager.h"
#include "threadseek/shared/conversation_index.h"
#include "threadseek/shared/conversation_searcher.h"
#include "threadseek/shared/index_maintenance.h"
#include "threadseek/shared/index_update.h"

namespace threadseek::mcp {

namespace {

namespace fs = std::filesystem;

class IndexConversations final : public Conversations {
 public:
  IndexConversations(fs::path cache_folder, ConversationSearcher searcher, bool opened_during_build)
      : cache_folder_(std::move(cache_folder)),
        searcher_(std::move(searcher)),
        opened_during_build_(opened_during_build) {}

  Result<std::vector<SearchResult>> search_with_context(SearchOptions options, std::uint64_t before,
                                                        std::uint64_t after) override {
    if (auto fresh = catch_up_with_build(); !fresh) return std::unexpected(std::move(fresh.error()));
    return searcher_.search_with_context(std::move(options), before, after);
  }
  Result<std::vector<SearchHit>> session_messages(std::string_view session_id) override {
    if (auto fresh = catch_up_with_build(); !fresh) return std::unexpected(std::move(fresh.error()));
    return searcher_.session_messages(session_id);
  }
  Result<std::vector<SearchHit>> messages_by_ids(std::span<const std::string> ids) override {
    if (auto fresh = catch_up_with_build(); !fresh) return std::unexpected(std::move(fresh.error()));
    return searcher_.messages_by_ids(ids);
  }
  Result<LoadedSession> load_session_messages(std::string_view session_id) override {
    return threadseek::load_session_messages(cache_folder_, session_id);
  }

  Result<StaleCounts> count_stale_files(std::span<const fs::path> files) override {
    auto cache = CacheManager::load(cache_folder_);
    if (!cache) return std::unexpected(std::move(cache.error()));
    const auto [stale, fresh] = cache->count_stale_files(files);
    return StaleCounts{stale, fresh};
  }

  Result<StaleCounts> reindex(std::span<const fs::path> files, bool full) override {
    StaleCounts counts;
    if (full) {
      if (auto rebuilt = rebuild_conversation_index(cache_folder_, {files.begin(), files.end()}); !rebuilt) {
        return std::unexpected(std::move(rebuilt.error()));
      }
    } else {
      auto index = ConversationIndex::open(cache_folder_);
      if (!index) return std::unexpected(std::move(index.error()));
      auto cache = CacheManager::load(cache_folder_);
      if (!cache) return std::unexpected(std::move(cache.error()));
      const auto [stale, fresh] = cache->count_stale_files(files);
      counts = {stale, fresh};
      if (auto updated = update_index(*cache, *index, {files.begin(), files.end()}); !updated) {
        return std::unexpected(std::move(updated.error()));
      }
      mark_index_complete(cache_folder_);
    }
    if (auto reopened = reopen(); !reopened) return std::unexpected(std::move(reopened.error()));
    return counts;
  }

 private:
  // A fresh searcher with the new per-session counts; the old one stays on failure.
  Result<void> reopen() {
    auto cache = CacheManager::load(cache_folder_);
    if (!cache) return std::unexpected(std::move(cache.error()));
    auto searcher = ConversationSearcher::open(cache_folder_, *cache);
    if (!searcher) return std::unexpected(std::move(searcher.error()));
    searcher_ = std::move(*searcher);
    return {};
  }

  // A server that started while another process built the first index
  // answers with the note that results may be incomplete. Once that build has
  // completed, its last commit may not have reached the reader yet (reloads
  // follow meta.json with a delay) and the per-session counts were read
  // before the cache existed: the searcher is opened again, once.
  Result<void> catch_up_with_build() {
    if (!opened_during_build_ || index_build_in_progress(cache_folder_)) return {};
    if (auto reopened = reopen(); !reopened) return reopened;
    opened_during_build_ = false;
    return {};
  }

  fs::path cache_folder_;
  ConversationSearcher searcher_;
  bool opened_during_build_;
};

}  // namespace

Result<std::unique_ptr<Conversations>> open_conversations(const fs::path& cache_folder) {
  // A pass that fails (a full disk, say) leaves the committed index as it
  // was: the server answers from that one.
  if (auto pass = ensure_index_at_startup(cache_folder); !pass) {
    if (!committed_index_exists(cache_folder)) return std::unexpected(std::move(pass.error()));
    LOG_ERROR(kServerTarget, "The index could not be updated, answering from the index as it was: {}",
              pass.error().chain_text());
  }
  const bool building = index_build_in_progress(cache_folder);
  auto cache = CacheManager::load(cache_folder);
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto searcher = ConversationSearcher::open(cache_folder, *cache);
  if (!searcher) return std::unexpected(std::move(searcher.error()));
  return std::unique_ptr<Conversations>(
      std::make_unique<IndexConversations>(cache_folder, std::move(*searcher), building));
}

}  // namespace threadseek::mcp
