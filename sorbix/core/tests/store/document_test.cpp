// Whole documents through the store: serialized by the binary document codec
// into the open block, decoded again by the reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/binary_document.h"
#include "sorbix/schema/schema.h"
#include "sorbix/store/store_reader.h"
#include "store/store_writer.h"
#include "test_support.h"

namespace sorbix::store {
namespace {

using schema::Document;
using schema::Field;
using schema::OwnedValue;
using testing::memory_output;
using testing::SinkState;

// The schema together with the field handles it gave out; the handles are only meaningful with
// this schema.
struct Fixture {
  schema::Schema schema;
  Field title, count, meta, unstored;
};

// The fields are added before build, which consumes the builder. Default text options leave "body"
// unstored, which is what stored_part relies on.
Fixture make_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.stored = true;
  schema::NumericOptions num;
  num.stored = true;
  schema::JsonObjectOptions json;
  json.stored = true;
  const Field title = b.add_text_field("title", text);
  const Field count = b.add_u64_field("count", num);
  const Field meta = b.add_json_field("meta", json);
  const Field unstored = b.add_text_field("body", schema::TextOptions{});
  return {std::move(b).build(), title, count, meta, unstored};
}

// Varies the shape by index. Document 9, for example, gets a title with nine x's, the counts 63
// and 9 because 9 % 3 is 0, and a meta array because 9 % 4 is 1.
std::vector<Document> sample_documents(const Fixture& f, std::size_t n) {
  std::vector<Document> docs;
  for (std::size_t i = 0; i < n; ++i) {
    Document d;
    d.add_text(f.title, "title " + std::string(i % 50, 'x') + std::to_string(i));
    d.add_u64(f.count, i * 7);
    if (i % 3 == 0) d.add_u64(f.count, i);  // a field may repeat
    if (i % 4 == 1) {
      d.add_field_value(f.meta, OwnedValue::array({OwnedValue::str("a"), OwnedValue::i64(-3)}));
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// Only stored fields come back.
Document stored_part(const Fixture& f, const Document& d) {
  // Keeps the order of the remaining values, repeated fields included, because the round trip
  // compares whole documents.
  Document out;
  for (const auto& fv : d) {
    if (fv.field != f.unstored) out.add_field_value(fv.field, fv.value);
  }
  return out;
}

// Two writers get the same documents, one as Document values and one as bytes serialized
// beforehand. Their outputs must be identical for each compressor, with and without the thread.
TEST(StoreDocuments, RoundTripAndMatchTheSerializedBytes) {
  const Fixture f = make_schema();
  auto docs = sample_documents(f, 300);
  // The only document with an unstored value; without it the filtering in stored_part would never
  // be exercised.
  docs[10].add_text(f.unstored, "not stored");
  for (Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(compressor_name(compressor)) + (threaded ? " threaded" : " inline"));
      auto by_doc = std::make_shared<SinkState>();
      auto by_bytes = std::make_shared<SinkState>();
      auto w1 = StoreWriter::create(memory_output(by_doc), compressor, 2048, threaded);
      auto w2 = StoreWriter::create(memory_output(by_bytes), compressor, 2048, threaded);
      ASSERT_TRUE(w1 && w2);
      EXPECT_EQ(w1->compressor(), compressor);
      for (const Document& d : docs) {
        ASSERT_TRUE(w1->store(d, f.schema));
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(schema::serialize_document(d, f.schema, bytes));
        ASSERT_TRUE(w2->store_bytes(bytes));
      }
      ASSERT_TRUE(w1->close());
      ASSERT_TRUE(w2->close());
      // Compares the complete outputs, so whatever is written around the documents has to agree
      // too, not just their content.
      EXPECT_EQ(by_doc->bytes, by_bytes->bytes);

      // Reading starts only after close has succeeded, from the finished bytes alone.
      auto reader = StoreReader::open(FileSlice::from_vec(by_doc->bytes), 2);
      ASSERT_TRUE(reader);
      EXPECT_EQ(reader->compressor(), w1->compressor());
      ASSERT_EQ(reader->num_docs(), docs.size());
      for (DocId id = 0; id < docs.size(); ++id) {
        auto got = reader->get(id);
        ASSERT_TRUE(got) << id << ": " << got.error().display();
        EXPECT_EQ(*got, stored_part(f, docs[id])) << id;
      }
      // Ids run from 0 to 299, so 300 is the first one out of range; it must give an error, not a
      // document.
      auto past = reader->get(static_cast<DocId>(docs.size()));
      ASSERT_FALSE(past);
      EXPECT_EQ(past.error().kind(), SorbixError::Kind::InvalidArgument);
    }
  }
}

// One writer sees a failing document between two good ones, the other only the good ones. Equal
// output proves that the failure left nothing behind, neither bytes nor a document id.
TEST(StoreDocuments, AFailedSerializationLeavesTheBlockAsItWas) {
  const Fixture f = make_schema();
  const auto docs = sample_documents(f, 2);
  OwnedValue deep = OwnedValue::u64(1);
  // The <= makes the loop run kMaxValueDepth + 1 times, so the value is nested just deeper than
  // the limit allows.
  for (std::size_t i = 0; i <= schema::kMaxValueDepth; ++i) deep = OwnedValue::array({std::move(deep)});
  Document too_deep;
  // The title goes in ahead of the value that fails, so that serialization can already have
  // written something by the time it gives up.
  too_deep.add_text(f.title, "half written");
  too_deep.add_field_value(f.meta, std::move(deep));

  auto with_failure = std::make_shared<SinkState>();
  auto plain = std::make_shared<SinkState>();
  auto w1 = StoreWriter::create(memory_output(with_failure), Compressor::Lz4, 16384, false);
  auto w2 = StoreWriter::create(memory_output(plain), Compressor::Lz4, 16384, false);
  ASSERT_TRUE(w1 && w2);
  ASSERT_TRUE(w1->store(docs[0], f.schema));
  // The error is confined to this document: the writer must accept docs[1] afterwards and still
  // close.
  EXPECT_FALSE(w1->store(too_deep, f.schema));
  ASSERT_TRUE(w1->store(docs[1], f.schema));
  for (const Document& d : docs) ASSERT_TRUE(w2->store(d, f.schema));
  ASSERT_TRUE(w1->close());
  ASSERT_TRUE(w2->close());
  EXPECT_EQ(with_failure->bytes, plain->bytes);
}

TEST(StoreDocuments, BytesThatDoNotDecodeAreADeserializeError) {
  auto state = std::make_shared<SinkState>();
  auto writer = StoreWriter::create(memory_output(state), Compressor::None, 16384, false);
  ASSERT_TRUE(writer);
  // One entry announced, then a field number and a type code that does not exist.
  const std::vector<std::uint8_t> garbage{0x81, 0, 0, 0, 0, 0xEE};
  // store_bytes takes the bytes without decoding them, so the damage shows only when the document
  // is read.
  ASSERT_TRUE(writer->store_bytes(garbage));
  ASSERT_TRUE(writer->close());
  auto reader = StoreReader::open(FileSlice::from_vec(state->bytes), 1);
  // Opening succeeds because the store around the document is intact; only get(0) has to decode
  // the bad bytes.
  ASSERT_TRUE(reader);
  auto got = reader->get(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SorbixError::Kind::DeserializeError);
  // Besides the kind, the error must carry the underlying decoding error.
  EXPECT_NE(got.error().deserialize_error(), nullptr);
}

}  // namespace
}  // namespace sorbix::store
