// A segment of the program's real message schema (18 fields), written from
// generated conversation-log records (tests/data/messages.jsonl, lines of the
// corpus generator's output) and compared, document by document, term by
// term and fast value by fast value, with what went in.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "segment_fixture.h"
#include "sorbix/fieldnorm/fieldnorm_code.h"
#include "sorbix/json/document.h"
#include "sorbix/json/value.h"

namespace sorbix::indexer {
namespace {

using namespace testing;  // NOLINT: the fixture's vocabulary



// The 18 fields in their order: text fields with positions and the default
// tokenizer (content not fast), the date, flags and sequence number indexed
// and fast, and source_file as one raw term.
schema::Schema message_schema() {
  schema::SchemaBuilder b;
  // Adds a text field under the shared options. The local copy is made anew on each call, so
  // making one field fast does not carry over to the next.
  auto text = [&](const char* name, bool fast) {
    schema::TextOptions o = text_options(IndexRecordOption::WithFreqsAndPositions, true);
    if (fast) o.fast = schema::FastFieldTextOptions::enabled(true);
    b.add_text_field(name, o);
  };
  const auto flag = numeric_options(true, true, true, true);
  // Fields are numbered in the order in which they are added, and the test below walks them by
  // number from 0 to 17.
  text("uuid", true);
  text("parent_uuid", true);
  text("content", false);
  text("project", true);
  text("session_id", true);
  schema::DateOptions date;
  date.indexed = date.fieldnorms = date.fast = date.stored = true;
  b.add_date_field("timestamp", date);
  for (const char* name : {"message_type", "model", "technologies", "code_languages", "tools_mentioned"}) {
    text(name, true);
  }
  b.add_bool_field("has_code", flag);
  b.add_bool_field("has_error", flag);
  text("cwd", true);
  b.add_u64_field("sequence_num", flag);
  b.add_bool_field("is_sidechain", flag);
  text("agent_id", true);
  // The fast option is not set here, so source_file, like content, is passed over by the fast
  // value checks.
  schema::TextOptions raw;
  raw.indexing = schema::TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  raw.stored = true;
  b.add_text_field("source_file", raw);
  return std::move(b).build();
}

// Falls back both when the key was not found (a null pointer) and when the value is not a string,
// so that a record's document still gets a value for the field.
std::string str_of(const json::Value* v, std::string_view fallback = "") {
  if (v == nullptr) return std::string(fallback);
  const auto s = v->as_string();
  return s ? std::string(*s) : std::string(fallback);
}

// The text of a message's content: a string, or the texts of its items.
std::string flatten(const json::Value& v) {
  if (auto s = v.as_string()) return std::string(*s);
  std::string out;
  if (const auto* items = v.as_array()) {
    for (const auto& item : *items) {
      const std::string part = flatten(item);
      // Items without text are skipped before the separator is added, so they leave no blank line:
      // "a", an object with neither key, and {"text": "b"} give "a\nb".
      if (part.empty()) continue;
      if (!out.empty()) out += "\n";
      out += part;
    }
  } else if (v.as_object() != nullptr) {
    // An object's text is taken before its content, and either may itself be nested. An object
    // with neither, or a number, gives an empty string.
    if (const auto* t = v.find("text")) return flatten(*t);
    if (const auto* c = v.find("content")) return flatten(*c);
  }
  return out;
}

// Makes one document for each record that has both a uuid and a message, and gives it a value for
// each of the 18 fields, using empty text where there is nothing to say. The test relies on this
// when it asks for the first value of each field.
std::vector<Document> message_documents(const schema::Schema& schema) {
  std::ifstream in(std::string(THREADSEEK_TEST_DATA_DIR) + "/messages.jsonl");
  // The EXPECT form is used because gtest's ASSERT macros can only stand in functions that return
  // void.
  EXPECT_TRUE(in.good());
  std::vector<Document> docs;
  std::string line;
  std::uint64_t seq = 0;
  const auto f = [&](const char* name) { return *schema.get_field(name); };
  while (std::getline(in, line)) {
    auto record = json::parse(line);
    EXPECT_TRUE(record.has_value());
    const json::Value* message = record->find("message");
    // Skipped records do not advance seq, so sequence_num equals the document's position in the
    // returned list.
    if (record->find("uuid") == nullptr || message == nullptr) continue;
    const json::Value* content = message->find("content");
    const std::string text = content ? flatten(*content) : "";
    const std::string type = str_of(record->find("type"));
    const std::string cwd = str_of(record->find("cwd"), "unknown");
    Document d;
    d.add_text(f("uuid"), str_of(record->find("uuid")));
    d.add_text(f("parent_uuid"), str_of(record->find("parentUuid")));
    d.add_text(f("content"), text);
    // Takes the last part of the path: "/home/dev/app" gives "app". Without a slash, find_last_of
    // returns npos, and adding 1 wraps to 0, so "unknown" is kept whole.
    d.add_text(f("project"), cwd.substr(cwd.find_last_of('/') + 1));
    d.add_text(f("session_id"), str_of(record->find("sessionId")));
    auto when = DateTime::parse_rfc3339(str_of(record->find("timestamp")));
    EXPECT_TRUE(when.has_value());
    // Going through milliseconds drops the finer digits: .123456789 becomes .123.
    d.add_date(f("timestamp"), DateTime::from_timestamp_nanos(when->into_timestamp_millis() * 1'000'000));
    // Any type other than user and assistant ends up as System.
    d.add_text(f("message_type"), type == "user" ? "User" : type == "assistant" ? "Assistant" : "System");
    d.add_text(f("model"), str_of(message->find("model"), "unknown"));
    d.add_text(f("technologies"), text.find("docker") != std::string::npos ? "docker" : "");
    d.add_text(f("code_languages"), text.find("```python") != std::string::npos ? "python" : "");
    d.add_text(f("tools_mentioned"), text.find("Bash") != std::string::npos ? "Bash" : "");
    d.add_bool(f("has_code"), text.find("```") != std::string::npos);
    // Leaving out the first letter matches both "Error" and "error".
    d.add_bool(f("has_error"), text.find("rror") != std::string::npos);
    d.add_text(f("cwd"), cwd);
    d.add_u64(f("sequence_num"), seq++);
    d.add_bool(f("is_sidechain"), record->find("isSidechain") && record->find("isSidechain")->as_bool() == true);
    d.add_text(f("agent_id"), str_of(record->find("agentId")));
    d.add_text(f("source_file"), "/home/dev/.tovran/projects/p/s.jsonl");
    docs.push_back(std::move(d));
  }
  return docs;
}

// Rebuilds in memory what the index should hold, field by field, from the same documents that were
// written, then compares postings, term lists, fast values and field lengths with it.
TEST(MessageSegment, EveryDocumentAndTermComesBack) {
  const schema::Schema schema = message_schema();
  ASSERT_EQ(schema.num_fields(), 18u);
  const std::vector<Document> docs = message_documents(schema);
  // Guards against a data file that yields too few documents, with which the loops below would
  // pass while checking little or nothing.
  ASSERT_GE(docs.size(), 50u);
  TestIndex t(schema);
  const auto written = t.write(docs);
  const SegmentReader reader = open_reader(written.segment);
  ASSERT_EQ(reader.max_doc(), docs.size());

  auto store = store::StoreReader::open(reader.store_file(), 2);
  ASSERT_TRUE(store.has_value());
  // Comparing by position also checks that documents keep the order in which they were written;
  // the model below uses the same doc ids.
  for (std::uint32_t d = 0; d < docs.size(); ++d) EXPECT_EQ(*store->get(d), docs[d]) << d;

  // Model of every term: the field's analyzer over each stored value.
  const auto tokenizers = tokenizer::TokenizerManager::make_default();
  for (std::uint32_t f = 0; f < schema.num_fields(); ++f) {
    const schema::FieldEntry& entry = schema.get_field_entry(Field(f));
    // Maps the bytes of each term to the documents that hold it. The map's order matters:
    // std::string compares its characters as unsigned bytes, which is the order expected of the
    // term list further down.
    std::map<std::string, std::set<std::uint32_t>> model;
    // Tokens per document in this field; an empty text leaves 0.
    std::vector<std::uint32_t> lengths(docs.size(), 0);
    for (std::uint32_t d = 0; d < docs.size(); ++d) {
      const OwnedValue* value = docs[d].get_first(Field(f));
      ASSERT_NE(value, nullptr);
      schema::Term term = schema::Term::with_capacity(8);
      term.clear_with_field_and_type(entry.field_type().value_type(), Field(f));
      if (const std::string* text = value->as_str()) {
        auto analyzer = tokenizers.get(entry.field_type().text_options()->indexing->tokenizer);
        auto stream = analyzer->token_stream(*text);
        stream->process([&](const tokenizer::Token& token) {
          // The set takes a repeated word once, while the length counts each occurrence: "a b a"
          // adds the document to two terms and gives a length of 3.
          model[token.text].insert(d);
          ++lengths[d];
        });
        continue;
      }
      // A value has one type, so just one of these three lines fills in the term.
      if (auto v = value->as_u64()) term.set_u64(*v);
      if (auto v = value->as_bool()) term.set_bool(*v);
      if (auto v = value->as_date()) term.set_date(*v);
      const auto bytes = term.value_bytes();
      model[std::string(bytes.begin(), bytes.end())].insert(d);
      // A number, flag or date counts as a field of one token.
      lengths[d] = 1;
    }
    std::vector<std::string> keys;
    for (const auto& [key, in_docs] : model) {
      keys.push_back(key);
      const auto option = *entry.field_type().index_record_option();
      // The postings are read with the option the field was indexed with, as source_file has no
      // positions to give. Only the doc ids are compared afterwards.
      const PostingsModel got = read_postings(reader, Field(f), bytes_of(key), option);
      std::set<std::uint32_t> got_docs;
      for (const auto& [doc, positions] : got) got_docs.insert(doc);
      EXPECT_EQ(got_docs, in_docs) << entry.name() << " " << key;
    }
    // The loop above looks up expected terms only, so a surplus term in the index would go
    // unnoticed without this comparison of the whole list.
    EXPECT_EQ(term_keys(reader, Field(f)), keys) << entry.name();
    // The fast value of each document: the whole text, the flag, the
    // number, the date cut to seconds.
    if (entry.is_fast()) {
      const fastfield::FastFieldReaders& fast = reader.fast_fields();
      for (std::uint32_t d = 0; d < docs.size(); ++d) {
        const OwnedValue* value = docs[d].get_first(Field(f));
        if (const std::string* text = value->as_str()) {
          auto column = fast.str(entry.name());
          ASSERT_TRUE(column.has_value() && column->has_value()) << entry.name();
          // A text column holds an ordinal for each document, and the column's dictionary turns it
          // back into the text. An empty text must have an ordinal as well.
          const auto ord = (*column)->term_ords.first(d);
          ASSERT_TRUE(ord.has_value()) << entry.name() << " " << d;
          std::vector<std::uint8_t> term;
          ASSERT_TRUE((*column)->dictionary.ord_to_term(*ord, term).value_or(false));
          EXPECT_EQ(std::string(term.begin(), term.end()), *text) << entry.name() << " " << d;
        } else if (auto v = value->as_u64()) {
          // Both sides are optionals, so a missing fast value fails the check too.
          EXPECT_EQ((*fast.u64(entry.name()))->first(d), v) << entry.name();
        } else if (auto b = value->as_bool()) {
          EXPECT_EQ((*fast.boolean(entry.name()))->first(d), b) << entry.name();
        } else if (auto when = value->as_date()) {
          // The stored document keeps its milliseconds, as compared above, but the column does
          // not: 12:00:01.250 is expected as 12:00:01.
          EXPECT_EQ((*fast.date(entry.name()))->first(d), when->truncate(DateTimePrecision::Seconds)) << entry.name();
        }
      }
    }
    auto norms = reader.get_fieldnorms_reader(Field(f));
    ASSERT_TRUE(norms.has_value()) << entry.name();
    for (std::uint32_t d = 0; d < docs.size(); ++d) {
      // The reader returns a code for the length instead of the length itself, so the expected
      // count is put through the same coding before comparing.
      EXPECT_EQ(norms->fieldnorm_id(d), fieldnorm::fieldnorm_to_id(lengths[d])) << entry.name() << " " << d;
    }
  }
}

}  // namespace
}  // namespace sorbix::indexer
