/*
 * Pins the JSON form of a version in both directions: the exact text written, the object and array
 * forms read back, and the messages for rejected input. The same conversions then run inside a
 * larger record, through a parsed document, a parsed value and a writer that is already in the
 * middle of an object.
 */
#include "directory/version_json.h"

#include <gtest/gtest.h>

#include <string>

namespace sorbix {
namespace {

TEST(VersionJsonTest, WritesCompactObjectInFieldOrder) {
  // The literal repeats the numbers of engine_version(), so a change of engine or index format
  // version means editing the texts in this file too.
  EXPECT_EQ(version_to_json(engine_version()), R"({"major":0,"minor":22,"patch":1,"index_format_version":6})");
  // 4294967295 is the largest u32; it would come out as -1 if a field passed through a signed
  // 32-bit type.
  EXPECT_EQ(version_to_json(Version{4294967295u, 0, 7, 4}),
            R"({"major":4294967295,"minor":0,"patch":7,"index_format_version":4})");
}

TEST(VersionJsonTest, ReadsObjectAndArrayForms) {
  const Version want = engine_version();
  // Each text holds the same version: keys in order, keys reversed, an unknown key whose nested
  // value has to be skipped, then arrays, where position alone decides the field.
  for (const char* text : {
           R"({"major":0,"minor":22,"patch":1,"index_format_version":6})",
           R"({"index_format_version":6,"patch":1,"minor":22,"major":0})",
           R"({"major":0,"extra":{"x":[1,2]},"minor":22,"patch":1,"index_format_version":6})",
           R"([0,22,1,6])",
           " [ 0 , 22 , 1 , 6 ] ",
       }) {
    auto got = version_from_json(text);
    ASSERT_TRUE(got) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(VersionJsonTest, RoundTripsThroughItsOwnText) {
  for (const Version v : {Version{}, Version{1, 2, 3, 4}, Version{4294967295u, 4294967295u, 4294967295u, 4294967295u}}) {
    auto got = version_from_json(version_to_json(v));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
}

TEST(VersionJsonTest, ErrorTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 4294967296 is one past the u32 range, so it is an invalid value like -1, while 1.5 is already
  // the wrong type.
  const Case cases[] = {
      {R"({"major":0,"patch":1,"index_format_version":6})", "missing field `minor`"},
      {R"({"major":0,"major":1,"minor":22,"patch":1,"index_format_version":6})", "duplicate field `major`"},
      {R"([0,22,1])", "invalid length 3, expected struct Version with 4 elements"},
      {R"([])", "invalid length 0, expected struct Version with 4 elements"},
      {R"("0.22.1")", "invalid type: string \"0.22.1\", expected struct Version"},
      {R"(7)", "invalid type: integer `7`, expected struct Version"},
      {R"({"major":-1,"minor":22,"patch":1,"index_format_version":6})", "invalid value: integer `-1`, expected u32"},
      {R"({"major":4294967296,"minor":22,"patch":1,"index_format_version":6})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"major":1.5,"minor":22,"patch":1,"index_format_version":6})",
       "invalid type: floating point `1.5`, expected u32"},
  };
  for (const Case& c : cases) {
    auto got = version_from_json(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
  // Broken JSON is a syntax error, not a crash.
  auto broken = version_from_json(R"({"major":0,)");
  ASSERT_FALSE(broken);
  // The text stops right after a comma, so both classifications are accepted.
  EXPECT_TRUE(broken.error().is_eof() || broken.error().is_syntax());
}

TEST(VersionJsonTest, DecodesAsARecordField) {
  // How a footer reads its version field.
  json::Document doc;
  auto root = doc.parse(R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6},"crc":5})");
  ASSERT_TRUE(root);
  Version version;
  std::uint32_t crc = 0;
  auto status = json::NodeRecord("Footer").required("version", version).required("crc", crc).read(*root);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(version, engine_version());
  auto value = json::parse(R"({"version":[0,22,1,6]})");
  ASSERT_TRUE(value);
  Version from_value;
  ASSERT_TRUE(json::Record("Footer").required("version", from_value).read(*value));
  EXPECT_EQ(from_value, engine_version());

  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("version");
  // The writer is handed over between key and end_object, so exactly one value must be written
  // here.
  write_version_json(engine_version(), writer);
  writer.end_object();
  EXPECT_EQ(out, R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6}})");
}

}  // namespace
}  // namespace sorbix
