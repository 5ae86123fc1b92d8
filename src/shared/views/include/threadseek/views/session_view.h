#pragma once
// One session as a page of text: the messages worth showing, in conversation
// order, and a window of them (a page by offset and limit, or the messages
// around one message picked by a uuid prefix) under a header line. The
// command "session" prints the page and the MCP session tool returns it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "threadseek/logs/conversation_message.h"
#include "threadseek/views/result_format.h"

namespace threadseek {

// A session's messages and the log file they came from; the path is absent
// when they were read back from the index.
struct LoadedSession {
  std::vector<ConversationMessage> messages;
  std::optional<std::filesystem::path> source_path;
};

// One view request.
struct SessionViewOptions {
  std::string session_id;              // as asked; may be a prefix
  std::optional<std::string> center_on;  // a uuid prefix to centre on
  std::uint64_t ctx_before = 0;
  std::uint64_t ctx_after = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;     // 0: everything from offset on
  std::uint64_t truncate = 0;  // characters per message; 0: whole
};

// Copies of the displayable messages (not System, not a bare "Warmup"),
// stably sorted by sequence number.
std::vector<ConversationMessage> collect_displayable_messages(std::span<const ConversationMessage> messages);
// The same as pointers into `messages`, with no copies.
std::vector<const ConversationMessage*> displayable_messages(std::span<const ConversationMessage> messages);

// The page text of a session. `messages` is the whole loaded list (tags are
// gathered over all of it). Never fails: an unknown `center_on` gives a
// warning line and the page by offset and limit.
std::string render_session_view(std::span<const ConversationMessage> messages,
                                const std::optional<std::filesystem::path>& source_path,
                                const SessionViewOptions& options, const DisplayOptions& display);

}  // namespace threadseek
