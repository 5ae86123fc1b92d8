#pragma once
// The conversation index: one engine index in the cache folder holding one
// document per conversation message, with 18 fields in a fixed order. This
// header fixes the schema, the lookup of the field handles by name and how a
// message becomes a document; the writable index of one indexing run is
// ConversationIndex.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "sorbix/schema/document.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/schema.h"
#include "threadseek/shared/conversation_message.h"
#include "threadseek/shared/error.h"

namespace threadseek {

// The field names in schema order; a field's number is its position.
inline constexpr std::array<std::string_view, 18> kConversationFieldNames = {
    "uuid",  "parent_uuid",    "content",        "project",         "session_id", "timestamp",
    "message_type", "model",   "technologies",   "code_languages",  "tools_mentioned", "has_code",
    "has_error",    "cwd",     "sequence_num",   "is_sidechain",    "agent_id",   "source_file"};

// The 18-field schema of the conversation index, with its exact options.
sorbix::schema::Schema conversation_schema();

// The 18 field handles, in schema order.
struct IndexFields {
  sorbix::schema::Field uuid{0}, parent_uuid{1}, content{2}, project{3}, session_id{4}, timestamp{5},
      message_type{6}, model{7}, technologies{8}, code_languages{9}, tools_mentioned{10}, has_code{11},
      has_error{12}, cwd{13}, sequence_num{14}, is_sidechain{15}, agent_id{16}, source_file{17};

  // Looks every name up by exact name, in schema order; the first missing one
  // fails with the engine's "The field does not exist: '{}'".
  static Result<IndexFields> lookup(const sorbix::schema::Schema& schema);
};

// The 18 values of one message, in schema order: absent model and cwd are
// "unknown", absent parent uuid and agent id "", tags joined by one space, the
// time cut to whole milliseconds.
sorbix::schema::Document message_document(const IndexFields& fields, const ConversationMessage& message,
                                          std::string_view source_file);

}  // namespace threadseek
