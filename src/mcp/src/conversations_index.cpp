// The conversation index behind the MCP tools: the start-up indexing pass,
// the cache of indexed files and the incremental update.
//
// Interim: the conversation searcher (search with context windows, session
// reads and look-ups by id) and session loading are not part of the index
// yet; until they land those operations fail with "the conversation searcher
// is not available in this build yet", which the tools answer as JSON-RPC
// errors. The searcher is opened here, and reopened after each reindex, once
// it exists.

#include <memory>
#include <utility>

#include "threadseek/mcp/conversations.h"
#include "threadseek/shared/cache_manager.h"
#include "threadseek/shared/conversation_index.h"
#include "threadseek/shared/index_update.h"

namespace threadseek::mcp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSearcher = "the conversation searcher is not available in this build yet";

class IndexConversations final : public Conversations {
 public:
  explicit IndexConversations(fs::path cache_folder) : cache_folder_(std::move(cache_folder)) {}

  Result<std::vector<SearchResult>> search_with_context(SearchOptions, std::uint64_t, std::uint64_t) override {
    return fail(std::string(kNoSearcher));
  }
  Result<std::vector<SearchHit>> session_messages(std::string_view) override { return fail(std::string(kNoSearcher)); }
  Result<std::vector<SearchHit>> messages_by_ids(std::span<const std::string>) override {
    return fail(std::string(kNoSearcher));
  }
  Result<LoadedSession> load_session_messages(std::string_view) override { return fail(std::string(kNoSearcher)); }

  Result<StaleCounts> count_stale_files(std::span<const fs::path> files) override {
    auto cache = CacheManager::load(cache_folder_);
    if (!cache) return std::unexpected(std::move(cache.error()));
    const auto [stale, fresh] = cache->count_stale_files(files);
    return StaleCounts{stale, fresh};
  }

  Result<StaleCounts> reindex(std::span<const fs::path> files, bool full) override {
    auto index = full ? ConversationIndex::create(cache_folder_) : ConversationIndex::open(cache_folder_);
    if (!index) return std::unexpected(std::move(index.error()));
    auto cache = CacheManager::load(cache_folder_);
    if (!cache) return std::unexpected(std::move(cache.error()));
    StaleCounts counts;
    if (!full) {
      const auto [stale, fresh] = cache->count_stale_files(files);
      counts = {stale, fresh};
    }
    if (auto updated = update_index(*cache, *index, {files.begin(), files.end()}); !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return counts;
  }

 private:
  fs::path cache_folder_;
};

}  // namespace

Result<std::unique_ptr<Conversations>> open_conversations(const fs::path& cache_folder) {
  if (auto pass = ensure_index_at_startup(cache_folder); !pass) return std::unexpected(std::move(pass.error()));
  // Loaded once to fail early on a damaged cache file.
  if (auto cache = CacheManager::load(cache_folder); !cache) return std::unexpected(std::move(cache.error()));
  return std::unique_ptr<Conversations>(std::make_unique<IndexConversations>(cache_folder));
}

}  // namespace threadseek::mcp
