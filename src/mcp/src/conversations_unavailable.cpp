// Interim: the conversation index (searcher, cache of indexed files, session
// loader) is not part of the program yet. Until it is, the server answers
// "initialize", "tools/list" and "respawn_server" and every tool that needs
// the index fails with one clear message. Replaced by the conversation
// index's own `open_conversations` once it lands.

#include <memory>

#include "threadseek/mcp/conversations.h"

namespace threadseek::mcp {

namespace {

constexpr std::string_view kUnavailable = "the conversation index is not available in this build yet";

class UnavailableConversations final : public Conversations {
 public:
  Result<std::vector<SearchResult>> search_with_context(SearchOptions, std::uint64_t, std::uint64_t) override {
    return fail(std::string(kUnavailable));
  }
  Result<std::vector<SearchHit>> session_messages(std::string_view) override { return fail(std::string(kUnavailable)); }
  Result<std::vector<SearchHit>> messages_by_ids(std::span<const std::string>) override {
    return fail(std::string(kUnavailable));
  }
  Result<StaleCounts> count_stale_files(std::span<const std::filesystem::path>) override {
    return fail(std::string(kUnavailable));
  }
  Result<StaleCounts> reindex(std::span<const std::filesystem::path>, bool) override {
    return fail(std::string(kUnavailable));
  }
  Result<LoadedSession> load_session_messages(std::string_view) override { return fail(std::string(kUnavailable)); }
};

}  // namespace

Result<std::unique_ptr<Conversations>> open_conversations(const std::filesystem::path&) {
  return std::unique_ptr<Conversations>(std::make_unique<UnavailableConversations>());
}

}  // namespace threadseek::mcp
