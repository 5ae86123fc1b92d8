#pragma once
// The record of one message of an assistant conversation, as the log reader
// makes it, the conversation index stores it and the front ends show it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/base/error.h"

namespace threadseek {

enum class MessageType : std::uint8_t { User = 0, Assistant = 1, Summary = 2, System = 3 };

// "User", "Assistant", "Summary", "System": the stored form.
std::string_view message_type_name(MessageType type) noexcept;

// The inverse of message_type_name: exactly one of the four names
// (case-sensitive); anything else fails with "unknown message type {}".
Result<MessageType> message_type_from_name(std::string_view name);

// "User", "AI", "Sum", "Sys": the label printed before a message line.
std::string_view message_type_label(MessageType type) noexcept;

// One kept log record. Fields are in the order the conversation index lays
// them out. Lists and texts are owned; copies are independent.
struct ConversationMessage {
  std::string uuid;
  std::optional<std::string> parent_uuid;
  // Readable text with terminal escape sequences removed; never blank.
  std::string content;
  std::string project;
  std::string session_id;
  sorbix::DateTime timestamp;  // UTC, nanoseconds
  MessageType message_type = MessageType::User;
  std::optional<std::string> model;
  // Tag lists: no repeats, order not defined.
  std::vector<std::string> technologies;
  std::vector<std::string> code_languages;
  // With tagging on: the content's tool tags, then each called tool not yet
  // listed. With tagging off: every called tool, repeats kept.
  std::vector<std::string> tools_mentioned;
  bool has_code = false;
  bool has_error = false;
  std::optional<std::string> cwd;
  // Position among the records kept from the same file, from 0, no gaps.
  std::uint64_t sequence_num = 0;
  bool is_sidechain = false;
  std::optional<std::string> agent_id;

  bool operator==(const ConversationMessage&) const = default;
};

}  // namespace threadseek
