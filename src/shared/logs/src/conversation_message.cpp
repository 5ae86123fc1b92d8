/*
 * Maps each message type to a full name and a shorter label; parsing goes through the full names,
 * so the two directions cannot drift apart.
 */
#include "threadseek/logs/conversation_message.h"

#include <fmt/core.h>

namespace threadseek {

std::string_view message_type_name(MessageType type) noexcept {
  switch (type) {
    case MessageType::User: return "User";
    case MessageType::Assistant: return "Assistant";
    case MessageType::Summary: return "Summary";
    case MessageType::System: return "System";
  }
  // Reached only by a value without a case above, which then reads back as System.
  return "System";
}

// The match is exact: "user" or the label "AI" gives an error.
Result<MessageType> message_type_from_name(std::string_view name) {
  // A type left out here has a name that does not parse.
  for (MessageType type : {MessageType::User, MessageType::Assistant, MessageType::Summary,
                           MessageType::System}) {
    if (name == message_type_name(type)) return type;
  }
  return fail(fmt::format("unknown message type {}", name));
}

std::string_view message_type_label(MessageType type) noexcept {
  switch (type) {
    case MessageType::User: return "User";
    case MessageType::Assistant: return "AI";
    case MessageType::Summary: return "Sum";
    case MessageType::System: return "Sys";
  }
  return "Sys";
}

}  // namespace threadseek
