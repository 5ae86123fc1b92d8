/*
 * Pins down the text of meta.json, both as written and as read back. An IndexMeta is written as
 * pretty JSON; parse_index_meta turns text into an untracked form, which track() ties to a
 * SegmentInventory, and load_metas goes from a directory to tracked metas. Accepted variants must
 * all give the same values, while damaged text must give an exact message and a position. The
 * error tables are therefore sensitive to wording and to the order in which the reader meets keys,
 * so a change in the reader's messages has to be matched here.
 */
#include <gtest/gtest.h>

#include <string>

#include "../directory/temp_dir.h"
#include "directory/mmap_directory.h"
#include "fixtures.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/json/error.h"

namespace sorbix::index {
namespace {

using directory::testing::TempDir;

// The exact bytes of a new index's file, key order and final newline included. Settings at their
// default are not all written: sort_by_field and docstore_compress_dedicated_thread are absent,
// and so is the unset payload, whereas the compression and block size appear even at their
// defaults.
constexpr std::string_view kGolden = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "title",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": true,
        "fast": false
      }
    }
  ],
  "opstamp": 0
}
)";

TEST(MetaFile, NewIndexGoldenBytes) {
  TempDir tmp;
  auto dir = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir);
  IndexMeta meta = IndexMeta::for_new_index(testing::title_schema(), IndexSettings{});
  ASSERT_TRUE(save_metas(meta, *dir));
  EXPECT_EQ(tmp.read("meta.json"), kGolden);
  // The final newline is added when the file is saved; the JSON text itself ends at the closing
  // brace.
  EXPECT_EQ(meta.to_json_pretty() + "\n", kGolden);
}

// Each setting gets a value other than its default, so that a key lost in writing or reading shows
// up as a difference after the round trip.
TEST(MetaFile, RoundTripWithEverySetting) {
  auto inventory = SegmentInventory::create();
  IndexMeta meta;
  // "title" is not a fast field, which IndexBuilder's validation would refuse as a sort field.
  // Parsing does not make that check, so the value comes back as it was given.
  meta.index_settings.sort_by_field = IndexSortByField{"title", Order::Desc};
  meta.index_settings.docstore_compression = store::Compressor::None;
  meta.index_settings.docstore_compress_dedicated_thread = false;
  meta.index_settings.docstore_blocksize = 1000;
  meta.schema = testing::title_schema();
  meta.opstamp = 77;
  meta.payload = "hello \"you\"";
  SegmentMeta plain = inventory->new_segment_meta(SegmentId::generate_random(), 0).with_max_doc(5);
  // The same segment twice, once without deletes and once with 2 of its 5 documents deleted at
  // opstamp 9, so both forms of the deletes key are written.
  meta.segments = {plain, plain.with_delete_meta(2, 9)};
  const std::string text = meta.to_json_pretty();
  // Searching for the three lines as one string checks their order and indentation as well as
  // their values. The thread setting is written here because false is not its default.
  EXPECT_NE(text.find("\"docstore_compression\": \"none\",\n    \"docstore_compress_dedicated_thread\": false,\n"
                      "    \"docstore_blocksize\": 1000"),
            std::string::npos);
  // A segment without deletes writes an explicit null, unlike an unset payload, whose key is left
  // out. On reading, LenientForms shows that the key may also be missing.
  EXPECT_NE(text.find("\"deletes\": null"), std::string::npos);
  EXPECT_NE(text.find("\"payload\": \"hello \\\"you\\\"\""), std::string::npos);

  auto back = parse_index_meta(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->index_settings, meta.index_settings);
  EXPECT_EQ(back->schema, meta.schema);
  EXPECT_EQ(back->opstamp, 77u);
  EXPECT_EQ(back->payload, meta.payload);
  ASSERT_EQ(back->segments.size(), 2u);
  EXPECT_EQ(back->segments[0].segment_id, plain.id());
  EXPECT_EQ(back->segments[0].deletes, std::nullopt);
  EXPECT_EQ(back->segments[1].deletes, (DeleteMeta{2, 9}));
  // The temp store flag is not part of the JSON: a new segment meta starts with it set, but one
  // read from a file comes back with it off.
  EXPECT_FALSE(back->segments[1].include_temp_doc_store.load());
  // Written again, the tracked copy gives the same text.
  EXPECT_EQ(std::move(*back).track(*inventory).to_json_pretty(), text);
}

// Different spellings of the same meta: every case must give opstamp 3, default settings and no
// payload, and any segment must have the one id.
TEST(MetaFile, LenientForms) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    const char* name;
    std::string text;
  };
  // In array form the values stand in the order segments, index_settings, schema, opstamp,
  // payload. Settings may be a shorter array, so [null] leaves the sort field unset and the rest
  // at their defaults. The root array has no such freedom: all five places must be there, even if
  // the payload is null. The ids come upper-case without hyphens, in braces, and with a urn
  // prefix.
  const Case cases[] = {
      {"no settings", R"({"segments":[],"schema":[],"opstamp":3})"},
      {"null payload", R"({"segments":[],"schema":[],"opstamp":3,"payload":null})"},
      {"array root", R"([[], {}, [], 3, null])"},
      {"array root without settings values", R"([[], [null], [], 3, null])"},
      {"upper-case id, no deletes key", R"({"segments":[{"segment_id":"67E5504410B1426F9247BB680E5FE0C8","max_doc":4}],"schema":[],"opstamp":3})"},
      {"braced id", R"({"segments":[{"segment_id":"{)" + id + R"(}","max_doc":4,"deletes":null}],"schema":[],"opstamp":3})"},
      {"urn id, array segment", R"({"segments":[["urn:uuid:)" + id + R"(",4,null]],"schema":[],"opstamp":3})"},
  };
  for (const auto& c : cases) {
    auto meta = parse_index_meta(c.text);
    ASSERT_TRUE(meta) << c.name << ": " << meta.error().to_string();
    EXPECT_EQ(meta->opstamp, 3u) << c.name;
    EXPECT_EQ(meta->index_settings, IndexSettings{}) << c.name;
    EXPECT_EQ(meta->payload, std::nullopt) << c.name;
    // Comparing the hyphenated form proves that each spelling became the same id rather than being
    // kept as text. Cases without segments pass this loop without a check.
    for (const auto& s : meta->segments) EXPECT_EQ(s.segment_id.hyphenated(), id) << c.name;
  }
}

// Each text has one fault, and the whole message is compared, so a reader that stops at another
// fault or words it differently fails.
TEST(MetaFile, ReaderErrors) {
  // A valid id, spliced into cases about other keys of a segment so that the id is not what fails.
  const std::string seg = R"("segment_id":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  struct Case {
    std::string text;
    std::string message;
  };
  // Some of the cases sit on a limit: 4294967296 is 2^32, one more than a u32 holds, and the id
  // "67e55044" has 8 digits where the simple form needs 32. A settings array may be shorter than
  // its four places but not longer, so the one with five is refused. "zstd" and "brotli" are both
  // refused, but with different messages, since the first is a known name whose support is not
  // enabled.
  const Case cases[] = {
      {R"({"schema":[],"opstamp":0})", "missing field `segments`"},
      {R"({"segments":[],"opstamp":0})", "missing field `schema`"},
      {R"({"segments":[],"schema":[]})", "missing field `opstamp`"},
      {R"({"segments":[],"segments":[],"schema":[],"opstamp":0})", "duplicate field `segments`"},
      {R"({"segments":{},"schema":[],"opstamp":0})", "invalid type: map, expected a sequence"},
      {R"({"segments":[],"schema":{},"opstamp":0})", "invalid type: map, expected a sequence"},
      {R"({"segments":[],"schema":[],"opstamp":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"segments":[],"schema":[],"opstamp":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"3", "invalid type: integer `3`, expected struct UntrackedIndexMeta"},
      {R"([[], {}, [], 3])", "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
      {R"({"segments":[[)" + std::string("\"67e55044-10b1-426f-9247-bb680e5fe0c8\"") + R"(]],"schema":[],"opstamp":0})",
       "invalid length 1, expected struct InnerSegmentMeta with 3 elements"},
      {R"({"segments":[{)" + seg + R"(}],"schema":[],"opstamp":0})", "missing field `max_doc`"},
      {R"({"segments":[{"max_doc":1}],"schema":[],"opstamp":0})", "missing field `segment_id`"},
      {R"({"segments":[{)" + seg + R"(,"max_doc":4294967296}],"schema":[],"opstamp":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"segments":[{)" + seg + R"(,"max_doc":1,"deletes":{"opstamp":1}}],"schema":[],"opstamp":0})",
       "missing field `num_deleted_docs`"},
      {R"({"segments":[{"segment_id":7,"max_doc":1}],"schema":[],"opstamp":0})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"segments":[{"segment_id":"67e55044","max_doc":1}],"schema":[],"opstamp":0})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
      {R"({"index_settings":{"docstore_compression":"zstd"},"segments":[],"schema":[],"opstamp":0})",
       "unsupported variant `zstd`, please enable Sorbix's `zstd-compression` feature"},
      {R"({"index_settings":{"docstore_compression":"brotli"},"segments":[],"schema":[],"opstamp":0})",
       "unknown variant `brotli`, expected `none` or `lz4`"},
      {R"({"index_settings":{"docstore_compress_dedicated_thread":1},"segments":[],"schema":[],"opstamp":0})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"index_settings":{"sort_by_field":{"field":"a","order":"Up"}},"segments":[],"schema":[],"opstamp":0})",
       "unknown variant `Up`, expected `Asc` or `Desc`"},
      {R"({"index_settings":{"sort_by_field":{"order":"Asc"}},"segments":[],"schema":[],"opstamp":0})",
       "missing field `field`"},
      {R"({"index_settings":[{"field":"a","order":"Asc"}, "lz4", true, 1, 2],"segments":[],"schema":[],"opstamp":0})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"segments":[],"schema":[],"opstamp":0} x)", "trailing characters"},
      // A key of no level is a damaged name: the setting it stood for would
      // silently take its default ("deletes" renamed brings deleted
      // documents back).
      {R"({"segments":[],"schema":[],"opstamp":3,"future":{"x":[1]}})",
       "unknown field `future`, expected one of `segments`, `index_settings`, `schema`, `opstamp`, `payload`"},
      {R"({"segments":[{)" + seg + R"(,"max_doc":1,"delutes":{"num_deleted_docs":1,"opstamp":1}}],"schema":[],"opstamp":0})",
       "unknown field `delutes`, expected one of `segment_id`, `max_doc`, `deletes`"},
      {R"({"segments":[{)" + seg + R"(,"max_doc":1,"deletes":{"num_deleted_docs":1,"opstamp":1,"x":0}}],"schema":[],"opstamp":0})",
       "unknown field `x`, expected `num_deleted_docs` or `opstamp`"},
      {R"({"index_settings":{"docstore_blocksizf":1},"segments":[],"schema":[],"opstamp":0})",
       "unknown field `docstore_blocksizf`, expected one of `sort_by_field`, `docstore_compression`, "
       "`docstore_compress_dedicated_thread`, `docstore_blocksize`"},
      {R"({"index_settings":{"sort_by_field":{"field":"a","order":"Asc","x":1}},"segments":[],"schema":[],"opstamp":0})",
       "unknown field `x`, expected `field` or `order`"},
      {R"({"segments":[],"schema":[{"name":"a","type":"facet","options":{"stored":true,"Stored":true}}],"opstamp":0})",
       "unknown field `Stored`, expected `stored`"},
  };
  for (const auto& c : cases) {
    auto meta = parse_index_meta(c.text);
    ASSERT_FALSE(meta) << c.text;
    EXPECT_EQ(meta.error().message(), c.message) << c.text;
    // The message is compared without the position, so this only asks that there is one.
    // SchemaErrorsNameTheirPlace checks where it points.
    EXPECT_TRUE(meta.error().has_position()) << c.text;
  }
}

// A damaged schema entry is reported where the reader met the fault, so that
// the line and column in the error lead to the damaged entry, not to the end
// of the schema. Each case's entry marks that place with '@': just past the
// offending key or value, or just before the closing bracket of an object
// that lacks a key.
TEST(MetaFile, SchemaErrorsNameTheirPlace) {
  // A sound entry comes before the tested one, which rules out a reader that points at the start
  // of the schema. Its name, "title", also serves the case of a name given twice. The text ends in
  // four spaces without a newline, so the tested entry begins on the fifth line.
  constexpr std::string_view kBefore = R"({
  "segments": [],
  "schema": [
    {"name": "title", "type": "text", "options": {"stored": true, "fast": false}},
    )";
  // Sound text follows the entry, so a position taken at the end of the schema or of the file
  // falls on a later line and fails.
  constexpr std::string_view kAfter = R"(
  ],
  "opstamp": 0
}
)";
  struct Case {
    std::string entry;
    std::string message;
  };
  // In one case options comes before type. Which options are valid depends on the type, so they
  // can be judged only after it is read, yet the position must still be that of the bad value and
  // not of the type. The two missing-key cases differ in level: "indexed" is reported at the inner
  // bracket, "name" at the outer one.
  const Case cases[] = {
      // Keys no reader knows, at each level of an entry.
      {R"({"name": "a", "tipe"@: "u64", "options": {}})",
       "unknown field `tipe`, expected one of `name`, `type`, `options`"},
      {R"({"name": "a", "type": "facet", "options": {"stored": true, "Stored"@: true}})",
       "unknown field `Stored`, expected `stored`"},
      {R"({"name": "a", "type": "text", "options": {"indexing": {"record": "basic", "becord"@: "basic"}}})",
       "unknown field `becord`, expected one of `record`, `fieldnorms`, `tokenizer`"},
      // Keys given twice.
      {R"({"name": "a", "name"@: "b", "type": "u64", "options": {}})", "duplicate field `name`"},
      {R"({"name": "a", "type": "u64", "type"@: "u64", "options": {}})", "duplicate field `type`"},
      {R"({"name": "a", "type": "facet", "options": {"stored": true, "stored"@: false}})",
       "duplicate field `stored`"},
      // Values of the wrong kind.
      {R"(7@)", "invalid type: integer `7`, expected struct FieldEntry"},
      {R"({"name": 1@, "type": "u64", "options": {}})", "invalid type: integer `1`, expected a string"},
      {R"({"name": "a", "type": "facet", "options": {"stored": 1@}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name": "a", "options": {"stored": 1@}, "type": "facet"})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name": "a", "type": "date", "options": 3@})", "invalid type: integer `3`, expected struct DateOptions"},
      {R"({"name": "a", "type": "text", "options": {"fast": null@}})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"name": "a", "type": "string"@, "options": {}})",
       "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {R"({"name": "a", "type": "facet", "options": [true, false@]})", "invalid length 2, expected 1 element in sequence"},
      // Keys that are missing, and a name the schema already holds.
      {R"({"name": "a", "type": "u64", "options": {"stored": true@}})", "missing field `indexed`"},
      {R"({"type": "u64", "options": {"indexed": true, "stored": true}@})", "missing field `name`"},
      {R"({"name": "title", "type": "u64", "options": {"indexed": true, "stored": true}}@)",
       "Field already exists in schema title"},
  };
  for (const Case& c : cases) {
    // Each entry must hold exactly one '@', since only the first is found and removed; a second
    // would stay in the JSON.
    const std::size_t marker = c.entry.find('@');
    ASSERT_NE(marker, std::string::npos) << c.entry;
    std::string entry = c.entry;
    entry.erase(marker, 1);
    const std::string text = std::string(kBefore) + entry + std::string(kAfter);
    // Once the marker is erased, its index is the offset of the place in the clean entry, and
    // adding the length of kBefore makes it an offset in the whole text. For "7@" the marker is at
    // 1, so the place is just past the 7, after the four spaces of indent. Computing it with the
    // marker still in the text could not match what the parser sees.
    const json::Position expected = json::position_at(text, kBefore.size() + marker);

    auto meta = parse_index_meta(text);
    ASSERT_FALSE(meta) << entry;
    EXPECT_EQ(meta.error().message(), c.message) << entry;
    EXPECT_EQ(meta.error().line(), expected.line) << entry;
    EXPECT_EQ(meta.error().column(), expected.column) << entry;
  }
}

// The JSON is well formed and each number fits its type; only together are they impossible. With 3
// deletes out of 2 documents, an unsigned count of living documents would wrap round, so parsing
// must refuse the pair.
TEST(MetaFile, MoreDeletedThanDocsIsCorruption) {
  auto meta = parse_index_meta(
      R"({"segments":[{"segment_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","max_doc":2,)"
      R"("deletes":{"num_deleted_docs":3,"opstamp":1}}],"schema":[],"opstamp":0})");
  ASSERT_FALSE(meta);
  EXPECT_NE(meta.error().message().find("3 deleted docs but only 2 docs"), std::string::npos);
}

// Three failures in the order a load meets them: no file, bytes that are not UTF-8, then text that
// does not parse. The first needs a directory without a meta.json, so it must run before the
// writes.
TEST(MetaFile, LoadErrorsAndNoPartialRegistration) {
  TempDir tmp;
  auto dir = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir);
  auto inventory = SegmentInventory::create();

  auto missing = load_metas(*dir, *inventory);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SorbixErrorKind::OpenReadError);
  EXPECT_EQ(missing.error().open_read_error()->kind(), OpenReadError::Kind::FileDoesNotExist);

  // The byte 0xFF never occurs in UTF-8. This text is broken JSON as well, so the detail checked
  // below shows that the encoding is tested before parsing.
  tmp.write("meta.json", "{\"segments\":[],\xff}");
  auto bad_utf8 = load_metas(*dir, *inventory);
  ASSERT_FALSE(bad_utf8);
  ASSERT_NE(bad_utf8.error().data_corruption(), nullptr);
  EXPECT_EQ(bad_utf8.error().data_corruption()->detail(), "Meta file does not contain valid utf8 file.");
  EXPECT_EQ(bad_utf8.error().data_corruption()->filepath(), std::filesystem::path("meta.json"));

  // The first segment is fine, the second is not: nothing may be registered.
  const std::string text =
      R"({"segments":[{"segment_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","max_doc":1},{"max_doc":1}],)"
      "\"schema\":[],\"opstamp\":0}";
  tmp.write("meta.json", text);
  auto broken = load_metas(*dir, *inventory);
  ASSERT_FALSE(broken);
  ASSERT_NE(broken.error().data_corruption(), nullptr);
  // Column 91 is the end of the second segment's last value: its closing brace is the 92nd
  // character of the line, and the missing key is noticed there. The detail also quotes the whole
  // file, so any edit to the text above moves the column and changes the expected content.
  EXPECT_EQ(broken.error().data_corruption()->detail(),
            "Meta file cannot be deserialized. Error(\"missing field `segment_id`\", line: 1, column: 91). Content: " +
                json::debug_quoted(text));
  // Registering segments while still reading would leave the first one listed as living after a
  // load that failed.
  EXPECT_TRUE(inventory->all().empty());
}

}  // namespace
}  // namespace sorbix::index
