// The conversation schema as it is stored in meta.json, the field lookup and
// the document of one message.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sorbix/json/json.h"
#include "sorbix/schema/schema_json.h"
#include "threadseek/index/conversation_index.h"

namespace threadseek {
namespace {
namespace schema = sorbix::schema;

// Field numbers are positions in the schema, so the order of the names is pinned as firmly as the
// names themselves: other tests here, and those that take `fields()[k]`, count on these numbers.
// The JSON of six entries then covers text, date, u64 and bool fields.
TEST(ConversationSchema, FieldsAndOptionsInOrder) {
  const schema::Schema s = conversation_schema();
  // Stops the test on another count, since the loop and the entries below index up to 17.
  ASSERT_EQ(s.num_fields(), 18u);
  for (std::size_t k = 0; k < 18; ++k) EXPECT_EQ(s.get_field_name(schema::Field(k)), kConversationFieldNames[k]);
  const std::string text = sorbix::json::to_string(schema::to_json(s));
  // One field is serialised at a time, so a failure shows the entry that differs and not the whole
  // schema.
  auto entry = [&](std::size_t k) { return sorbix::json::to_string(schema::to_json(s.fields()[k])); };
  EXPECT_EQ(entry(0),
            R"({"name":"uuid","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,)"
            R"("tokenizer":"default"},"stored":true,"fast":true}})");
  EXPECT_EQ(entry(2),
            R"({"name":"content","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,)"
            R"("tokenizer":"default"},"stored":true,"fast":false}})");
  // The date entry is the one here that carries a precision besides the four flags the number and
  // bool entries have.
  EXPECT_EQ(entry(5),
            R"({"name":"timestamp","type":"date","options":{"indexed":true,"fieldnorms":true,"fast":true,)"
            R"("stored":true,"precision":"seconds"}})");
  EXPECT_EQ(entry(14),
            R"({"name":"sequence_num","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":true,)"
            R"("stored":true}})");
  EXPECT_EQ(entry(15),
            R"({"name":"is_sidechain","type":"bool","options":{"indexed":true,"fieldnorms":true,"fast":true,)"
            R"("stored":true}})");
  // Unlike the two text entries above, this one has the record "basic" and the tokenizer "raw".
  EXPECT_EQ(entry(17),
            R"({"name":"source_file","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,)"
            R"("tokenizer":"raw"},"stored":true,"fast":false}})");
}

TEST(IndexFields, LookupByNameAndTheFirstMissingName) {
  auto fields = IndexFields::lookup(conversation_schema());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->source_file, schema::Field(17));
  EXPECT_EQ(fields->timestamp, schema::Field(5));

  // Each field of this schema is text, even those that are dates or numbers in the program's own,
  // so the failure below comes from a missing name.
  schema::SchemaBuilder builder;
  const schema::TextOptions text{};
  for (std::string_view name : kConversationFieldNames) {
    // Two names are left out, yet the error tells of `parent_uuid` alone: the lookup stops at the
    // first one it can't find.
    if (name != "parent_uuid" && name != "agent_id") builder.add_text_field(name, text);
  }
  auto missing = IndexFields::lookup(std::move(builder).build());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The field does not exist: 'parent_uuid'");
}

// The program's schema, with the entry at `at` replaced by `entry` (or left
// out when none).
schema::Schema changed_schema(std::size_t at, std::optional<schema::FieldEntry> entry) {
  // The fields are added again in their old order, so each one before `at` keeps its number.
  // Leaving one out moves those after it down by one; an `at` past the end gives an unchanged
  // copy.
  schema::SchemaBuilder builder;
  const schema::Schema program = conversation_schema();
  for (std::size_t k = 0; k < program.num_fields(); ++k) {
    if (k != at) {
      builder.add_field(program.fields()[k]);
    } else if (entry) {
      builder.add_field(*entry);
    }
  }
  return std::move(builder).build();
}

// Compared whole: every name, type and option, in order.
TEST(ConversationSchema, DifferencesAreFoundWhole) {
  const schema::Schema program = conversation_schema();
  // Each variant starts from a copy of the real field's options and changes a single one, so a
  // reported difference can come from nothing else. The field must be a text field, as the result
  // is dereferenced unchecked.
  schema::TextOptions basic = *program.fields()[4].field_type().text_options();
  basic.indexing->record = schema::IndexRecordOption::Basic;
  schema::TextOptions rav = *program.fields()[17].field_type().text_options();
  rav.indexing->tokenizer = "rav";
  // Used twice: for `uuid` it turns off the fast option alone, while for `sequence_num` it puts a
  // text field where a u64 belongs. That change of type is also reported as "other options".
  schema::TextOptions slow = *program.fields()[0].field_type().text_options();
  slow.fast = schema::FastFieldTextOptions::enabled(false);
  schema::TextOptions unstored = *program.fields()[2].field_type().text_options();
  unstored.stored = false;
  const struct {
    const char* what;
    schema::Schema schema;
    std::optional<std::string> difference;
  } cases[] = {
      {"the same", conversation_schema(), std::nullopt},
      {"renamed", changed_schema(10, schema::FieldEntry::new_text("tools_mentionad", *program.fields()[10].field_type().text_options())),
       "field 10 is named \"tools_mentionad\", not \"tools_mentioned\""},
      {"record basic", changed_schema(4, schema::FieldEntry::new_text("session_id", basic)),
       "field \"session_id\" has other options"},
      {"another tokenizer", changed_schema(17, schema::FieldEntry::new_text("source_file", rav)),
       "field \"source_file\" has other options"},
      {"uuid not fast", changed_schema(0, schema::FieldEntry::new_text("uuid", slow)), "field \"uuid\" has other options"},
      {"content not stored", changed_schema(2, schema::FieldEntry::new_text("content", unstored)),
       "field \"content\" has other options"},
      {"another type", changed_schema(14, schema::FieldEntry::new_text("sequence_num", slow)),
       "field \"sequence_num\" has other options"},
      {"one field less at the end", changed_schema(17, std::nullopt), "it has 17 fields, not 18"},
  };
  // An empty optional means no difference, which is what the unchanged schema must give.
  for (const auto& c : cases) EXPECT_EQ(conversation_schema_difference(c.schema), c.difference) << c.what;
}

TEST(MessageDocument, ValuesInSchemaOrder) {
  ConversationMessage m;
  m.uuid = "u-1";
  m.content = "hello";
  m.project = "proj";
  m.session_id = "s-1";
  // Six decimals on purpose: the check below expects the document to hold 12:00:00.123, with the
  // last 456 microseconds cut off.
  m.timestamp = *sorbix::DateTime::parse_rfc3339("2026-01-02T12:00:00.123456Z");
  m.message_type = MessageType::Summary;
  m.technologies = {"docker", "rust"};
  m.has_error = true;
  m.sequence_num = 7;
  const IndexFields fields = *IndexFields::lookup(conversation_schema());
  const schema::Document doc = message_document(fields, m, "/logs/a.jsonl");
  // A value is present for every field, also for those the message leaves unset, and the loop
  // below relies on that count.
  ASSERT_EQ(doc.len(), 18u);
  for (std::size_t k = 0; k < 18; ++k) EXPECT_EQ(doc.field_values()[k].field, schema::Field(k));
  auto text = [&](schema::Field f) { return std::string(*doc.get_first(f)->as_str()); };
  // `parent_uuid`, `model`, `cwd` and `agent_id` were never set: the two ids become empty text,
  // the other two "unknown".
  EXPECT_EQ(text(fields.parent_uuid), "");
  EXPECT_EQ(text(fields.model), "unknown");
  EXPECT_EQ(text(fields.cwd), "unknown");
  EXPECT_EQ(text(fields.agent_id), "");
  EXPECT_EQ(text(fields.message_type), "Summary");
  // Lists are joined with a single space, so {"docker", "rust"} gives "docker rust" and an empty
  // list gives empty text.
  EXPECT_EQ(text(fields.technologies), "docker rust");
  EXPECT_EQ(text(fields.code_languages), "");
  EXPECT_EQ(text(fields.source_file), "/logs/a.jsonl");
  EXPECT_EQ(doc.get_first(fields.timestamp)->as_date()->into_timestamp_nanos(),
            sorbix::DateTime::parse_rfc3339("2026-01-02T12:00:00.123Z")->into_timestamp_nanos());
  EXPECT_EQ(*doc.get_first(fields.sequence_num)->as_u64(), 7u);
  EXPECT_EQ(*doc.get_first(fields.has_error)->as_bool(), true);
}

// A message moved into its document gives the same document as one copied,
// with its optional texts absent and present.
TEST(MessageDocument, MovedMessageGivesTheCopiedDocument) {
  ConversationMessage bare;
  bare.uuid = "u-2";
  bare.content = std::string(300, 'x');  // beyond the short-string buffer
  bare.project = "proj";
  bare.session_id = "s-2";
  bare.timestamp = *sorbix::DateTime::parse_rfc3339("2026-03-04T05:06:07.891Z");
  // Copied before the optional texts are filled in, so both messages share the long content and
  // differ in what is set below.
  ConversationMessage full = bare;
  full.uuid = "u-3";
  full.parent_uuid = "u-1";
  full.model = "model-a";
  full.cwd = "/work/dir";
  full.agent_id = "agent-9";
  full.code_languages = {"python"};
  full.tools_mentioned = {"git"};
  full.has_code = true;
  full.is_sidechain = true;
  const IndexFields fields = *IndexFields::lookup(conversation_schema());
  for (const ConversationMessage* m : {&bare, &full}) {
    const schema::Document copied = message_document(fields, *m, "/logs/b.jsonl");
    // The move gets a copy of its own, because `*m` is const and its uuid is still needed for the
    // failure text.
    ConversationMessage taken = *m;
    EXPECT_EQ(message_document(fields, std::move(taken), "/logs/b.jsonl"), copied) << m->uuid;
  }
}

}  // namespace
}  // namespace threadseek
