#pragma once
// The records that pass between the conversation index (its searcher, the
// context windows, the result formatting and the session view) and the two
// front ends that call it, the MCP tools and the command line. Plain values:
// every record owns what it holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/shared/conversation_message.h"

namespace threadseek {

// How collected hits are ordered: engine score, newest first, oldest first.
enum class SortOrder : std::uint8_t { Relevance = 0, DateDesc = 1, DateAsc = 2 };

// One search request.
struct SearchOptions {
  std::string query;
  std::optional<std::string> project;  // a project name or path
  std::optional<std::string> session;  // a session id or the start of one
  std::uint64_t limit = 10;            // hits the collector returns; at least 1
  std::optional<sorbix::DateTime> after;   // inclusive lower bound on the timestamp
  std::optional<sorbix::DateTime> before;  // inclusive upper bound
  SortOrder sort_by = SortOrder::Relevance;
};

// One message read back from the index.
struct SearchHit {
  std::string uuid;
  std::string content;
  std::string project;
  std::string project_path;  // the working folder, else the project
  std::string session_id;
  std::vector<std::string> technologies;
  std::vector<std::string> code_languages;
  std::vector<std::string> tools_mentioned;
  std::uint64_t session_message_count = 0;
  std::uint64_t sequence_num = 0;
  sorbix::DateTime timestamp;  // UTC
  bool has_code = false;
  bool has_error = false;
  MessageType message_type = MessageType::User;
};

// A hit widened with the displayable messages around it in its session.
struct SearchResult {
  SearchHit hit;
  std::vector<SearchHit> context;  // session order; the hit alone when nothing else is known
  std::uint64_t hit_index = 0;     // position of the hit inside `context`
  std::uint64_t session_total = 0; // displayable messages of the hit's session
};

// How one message is shown.
struct DisplayOptions {
  std::uint64_t truncate_length = 0;  // characters; 0 shows the whole text
  bool include_thinking = false;
  bool include_tools = false;
};

// One page, or one centred window, of a session.
struct SessionViewOptions {
  std::string session_id;
  std::optional<std::string> center_on;  // a uuid prefix
  std::uint64_t ctx_before = 0;
  std::uint64_t ctx_after = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;     // 0: every message from `offset` on
  std::uint64_t truncate = 0;  // characters per message; 0: the whole content
};

// A session's messages and the log file they came from (absent when they
// were read back from the index).
struct LoadedSession {
  std::vector<ConversationMessage> messages;
  std::optional<std::filesystem::path> source_path;
};

// What a count of log files against the cache of indexed files gives.
struct StaleCounts {
  std::uint64_t stale = 0;  // cached files whose size or modification time changed
  std::uint64_t fresh = 0;  // files the cache does not know yet
};

}  // namespace threadseek
