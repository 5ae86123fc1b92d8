/*
 * Writes small inverted indexes into byte vectors through the serializer, then checks them by
 * reading them back or by comparing raw bytes. Data goes in strict nesting: open a field, open a
 * term, write its documents, close the term, close the field, and close the serializer last. The
 * three vectors are parsed as composite files after that final close, and each field's parts are
 * looked up under the id it was written with. The remaining tests cover misuse, part of which
 * comes back as an error value and part of which aborts the process.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "postings/serializer.h"
#include "postings_fixture.h"

namespace sorbix::postings {
namespace {

using testing::DocEntry;
using testing::Freq;
using testing::Pos;
using testing::random_docs;

using testing::composite_over;

// The span borrows the string's storage, so the string must outlive its use. A temporary, as in
// bytes_of("zzz"), lasts until the end of the full expression, which covers the call it is passed
// to.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using Terms = std::map<std::string, std::vector<DocEntry>>;

struct Segment {
  std::vector<std::uint8_t> terms, postings, positions;
};

// Writes each field under its index in the vector, so the reading side can use the same index to
// find its parts.
Segment serialize(const std::vector<std::pair<IndexRecordOption, Terms>>& fields) {
  Segment seg;
  InvertedIndexSerializer serializer(composite_over(seg.terms), composite_over(seg.postings),
                                     composite_over(seg.positions));
  for (std::uint32_t f = 0; f < fields.size(); ++f) {
    // The token total 1000 + f differs per field, so a reader given another field's part would
    // report the wrong number.
    auto field = serializer.new_field(f, fields[f].first, 1000 + f, nullptr);
    EXPECT_TRUE(field.has_value());
    // The map yields terms in ascending byte order, which new_term requires: a term sorting before
    // its predecessor is refused.
    for (const auto& [term, docs] : fields[f].second) {
      EXPECT_TRUE(field->new_term(bytes_of(term), static_cast<std::uint32_t>(docs.size()), true));
      // The fixture keeps absolute positions while write_doc takes gaps, so positions 4 and 5 go
      // in as 4 and 1.
      for (const auto& d : docs) field->write_doc(d.doc, d.tf, testing::deltas_of(d.positions));
      EXPECT_TRUE(field->close_term());
    }
    EXPECT_TRUE(field->close());
  }
  // Closing consumes the serializer and has to come before the buffers are read.
  EXPECT_TRUE(std::move(serializer).close());
  return seg;
}

TEST(InvertedIndexSerializer, RoundTripsFieldsThroughCompositeFiles) {
  std::mt19937 rng(8);
  Terms freq_terms, pos_terms;
  // Besides a single document, the list lengths sit one below, exactly at and one above 128 and
  // 256, where an off-by-one in splitting long lists would show.
  for (std::uint32_t n : {1u, 127u, 128u, 129u, 255u, 256u, 257u}) {
    freq_terms["f" + std::to_string(n)] = random_docs(n, rng);
    pos_terms["p" + std::to_string(n)] = random_docs(n, rng);
  }
  const std::vector<std::pair<IndexRecordOption, Terms>> fields{{Freq, freq_terms}, {Pos, pos_terms}};
  const Segment seg = serialize(fields);

  auto terms = directory::CompositeFile::open(FileSlice::from_vec(seg.terms));
  auto postings = directory::CompositeFile::open(FileSlice::from_vec(seg.postings));
  auto positions = directory::CompositeFile::open(FileSlice::from_vec(seg.positions));
  ASSERT_TRUE(terms && postings && positions);
  for (std::uint32_t f = 0; f < fields.size(); ++f) {
    const IndexRecordOption option = fields[f].first;
    auto dict = termdict::TermDictionary::open(*terms->open_read(f));
    ASSERT_TRUE(dict.has_value());
    EXPECT_EQ(dict->num_terms(), fields[f].second.size());
    auto reader = InvertedIndexReader::open(std::move(*dict), *postings->open_read(f),
                                            *positions->open_read(f), option);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->total_num_tokens(), 1000u + f);
    for (const auto& [term, docs] : fields[f].second) {
      auto p = reader->read_postings(bytes_of(term), option);
      ASSERT_TRUE(p.has_value());
      ASSERT_TRUE(p->has_value()) << term;
      SegmentPostings& cursor = **p;
      EXPECT_EQ(cursor.doc_freq(), docs.size());
      // Asks for the document frequency by a second route, from a full Term instead of raw term
      // bytes. Both must agree with the input.
      const auto doc_freq = reader->doc_freq(schema::Term::from_field_text(schema::Field(f), term));
      ASSERT_TRUE(doc_freq.has_value());
      EXPECT_EQ(*doc_freq, docs.size());
      std::vector<std::uint32_t> got_positions;
      for (const auto& d : docs) {
        ASSERT_EQ(cursor.doc(), d.doc) << term;
        ASSERT_EQ(cursor.term_freq(), d.tf) << term;
        ASSERT_TRUE(cursor.positions(got_positions));
        // Asking for positions succeeds even when the field has none; the result is then empty.
        // With positions, every document here must yield at least one.
        ASSERT_EQ(got_positions.empty(), !has_positions(option));
        if (has_positions(option)) {
          ASSERT_EQ(got_positions, d.positions) << term;
        }
        cursor.advance();
      }
      EXPECT_EQ(cursor.doc(), TERMINATED);
    }
    // A missing term is not a failure: the outer result holds a value and the inner optional is
    // empty. The document frequency is likewise 0, not an error.
    auto missing = reader->read_postings(bytes_of("zzz"), option);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(reader->doc_freq(schema::Term::from_field_text(schema::Field(f), "zzz")), 0u);
  }
}

TEST(InvertedIndexSerializer, OutOfOrderTermIsAnError) {
  std::vector<std::uint8_t> t, p, q;
  InvertedIndexSerializer serializer(composite_over(t), composite_over(p), composite_over(q));
  auto field = serializer.new_field(0, Freq, 0, nullptr);
  ASSERT_TRUE(field.has_value());
  ASSERT_TRUE(field->new_term(bytes_of("b"), 1, true));
  field->write_doc(1, 1, {});
  // Closing "b" first leaves the order of the terms as the sole reason for the next call to fail.
  ASSERT_TRUE(field->close_term());
  EXPECT_FALSE(field->new_term(bytes_of("a"), 1, true).has_value());
}

TEST(InvertedIndexSerializer, FieldsOpenedByIdTakeTheirOptionFromTheSchema) {
  schema::SchemaBuilder b;
  schema::TextOptions positions;
  positions.indexing = schema::TextFieldIndexing{Pos, true, "default"};
  b.add_text_field("pos", positions);
  b.add_text_field("unindexed", schema::TextOptions{});
  std::vector<std::uint8_t> t, p, q;
  InvertedIndexSerializer serializer(composite_over(t), composite_over(p), composite_over(q),
                                     std::move(b).build());
  // No option is passed to new_field here. Both fields receive identical input, so differences in
  // the output come from their schema entries alone.
  for (std::uint32_t f : {0u, 1u}) {
    auto field = serializer.new_field(f, 7, nullptr);
    ASSERT_TRUE(field.has_value());
    ASSERT_TRUE(field->new_term(bytes_of("a"), 1, true));
    const std::uint32_t deltas[] = {4, 1};
    field->write_doc(3, 2, deltas);
    // The term is still open at this point. Closing the field also finishes it, as its postings
    // are expected in the bytes below.
    ASSERT_TRUE(field->close());
  }
  ASSERT_TRUE(std::move(serializer).close());
  auto positions_file = directory::CompositeFile::open(FileSlice::from_vec(q));
  auto postings_file = directory::CompositeFile::open(FileSlice::from_vec(p));
  ASSERT_TRUE(positions_file && postings_file);
  // "position": doc 3 with tf 2, and the two deltas as a VInt tail.
  auto pos_part = postings_file->open_read(0)->read_bytes();
  ASSERT_TRUE(pos_part);
  // After the first 8 bytes, 0x83 is 3 and 0x82 is 2, each with the high bit that marks the last
  // byte of a VInt.
  EXPECT_EQ(std::vector<std::uint8_t>(pos_part->begin() + 8, pos_part->end()), (std::vector<std::uint8_t>{0x83, 0x82}));
  auto deltas = positions_file->open_read(0)->read_bytes();
  ASSERT_TRUE(deltas);
  // 0x80 is a zero in the same encoding, and it precedes the deltas 4 and 1.
  EXPECT_EQ(std::vector<std::uint8_t>(deltas->begin(), deltas->end()), (std::vector<std::uint8_t>{0x80, 0x84, 0x81}));
  // No indexing options: "basic", document only and no positions.
  auto basic_part = postings_file->open_read(1)->read_bytes();
  ASSERT_TRUE(basic_part);
  EXPECT_EQ(std::vector<std::uint8_t>(basic_part->begin() + 8, basic_part->end()), (std::vector<std::uint8_t>{0x83}));
  // The part still exists under the field's id, so opening it works; it just has no bytes.
  EXPECT_EQ(positions_file->open_read(1)->len(), 0u);
}

TEST(InvertedIndexSerializerDeathTest, CallerErrors) {
  std::vector<std::uint8_t> t, p, q;
  InvertedIndexSerializer serializer(composite_over(t), composite_over(p), composite_over(q));
  auto field = serializer.new_field(0, Pos, 0, nullptr);
  ASSERT_TRUE(field.has_value());
  ASSERT_TRUE(field->new_term(bytes_of("a"), 1, true));
  // EXPECT_DEATH runs its statement in a child process, so in this process "a" stays open and the
  // next check can still use the field.
  EXPECT_DEATH((void)field->new_term(bytes_of("b"), 1, true),
               "Called new_term, while the previous term was not closed.");
  const std::uint32_t deltas[] = {1, 2};
  // A frequency of 3 with two deltas breaks the rule that each occurrence has one delta. The
  // pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(field->write_doc(0, 3, deltas), "assertion failed: term_freq == position_deltas.len\\(\\)");
  const auto norms = FieldNormReader::constant(3, 1);
  io::VecWriter sink;
  PostingsSerializer small(sink, Freq, &norms);
  // The norms cover 3 documents, so a term that claims 4 cannot be valid.
  EXPECT_DEATH(small.new_term(4, true), "3 >= 4");
}

}  // namespace
}  // namespace sorbix::postings
