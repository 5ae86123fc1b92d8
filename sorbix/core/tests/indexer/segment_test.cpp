/*
 * Writes small segments through the TestIndex fixture and reads them back with SegmentReader,
 * comparing terms, postings, field norms, stored documents and deletes with what went in. The
 * usual path is a schema, a TestIndex over it, write(), which returns the segment with its
 * opstamps, and then open_reader(). Tests of damage follow the same path first, then change files
 * on disk or build a meta with other counts before they open the segment again. Other cases call
 * the table sizing, SegmentWriter, DocumentValidator or IndexWriter directly, with input that must
 * be refused before anything is recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <fmt/core.h>

#include "segment_fixture.h"
#include "sorbix/directory/lock.h"
#include "sorbix/fieldnorm/fieldnorm_code.h"
#include "sorbix/indexer/index_writer.h"

namespace sorbix::indexer {
namespace {

using namespace testing;  // NOLINT: the fixture's vocabulary

// title: positions, stored; body: frequencies; num: u64 indexed with
// fieldnorms, stored; note: stored only; when: date; tag: facet.
struct SmallSchema {
  schema::Schema schema;
  // These ids are written by hand and must match the order of the add calls below, whose returned
  // fields are dropped. Inserting a field in the middle without renumbering would make tests
  // address the wrong field.
  Field title{0}, body{1}, num{2}, note{3}, when{4}, tag{5};
  SmallSchema() {
    schema::SchemaBuilder b;
    b.add_text_field("title", text_options(IndexRecordOption::WithFreqsAndPositions, true));
    b.add_text_field("body", text_options(IndexRecordOption::WithFreqs, false));
    b.add_u64_field("num", numeric_options(true, true, false, true));
    schema::TextOptions stored_only;
    stored_only.stored = true;
    b.add_text_field("note", stored_only);
    schema::DateOptions d;
    d.indexed = true;
    b.add_date_field("when", d);
    b.add_facet_field("tag", schema::FacetOptions{});
    schema = std::move(b).build();
  }
};

// The result is an exponent: 10 means a table of 2^10 buckets. The limits below fit one rule: a
// third of the budget must exceed 8 * 2^k bytes. 24'579 / 3 = 8'193 is just over 8 * 2^10, so k is
// 10, while 24'578 fails that and is an error. 49'155 / 3 = 16'385 is just over 8 * 2^11, so k
// becomes 11.
TEST(SegmentWriter, TermTableSizeFromBudget) {
  EXPECT_FALSE(compute_initial_table_size(24'578).has_value());
  EXPECT_EQ(compute_initial_table_size(24'578).error().display(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the memory "
            "budget or lower the number of threads.'");
  // Pairs on both sides of a limit pin the rounding: 12'582'914 still gives 18 and 12'582'915
  // gives 19. The last entry, 2^40, shows that 19 is the ceiling however large the budget.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {24'579, 10},     {49'154, 10},     {49'155, 11},     {98'307, 12},       {6'291'459, 18},
      {12'582'914, 18}, {12'582'915, 19}, {15'000'000, 19}, {std::uint64_t{1} << 40, 19},
  };
  for (const auto& [budget, k] : cases) {
    auto got = compute_initial_table_size(budget);
    ASSERT_TRUE(got.has_value()) << budget;
    EXPECT_EQ(*got, k) << budget;
  }
}

// A run of known length starts with a table for its documents, never
// larger than the budget's and never below 2^10 buckets.
TEST(SegmentWriter, TermTableSizeForARun) {
  // The expected exponents fit 32 buckets for each document, rounded up to a power of two: 32
  // documents need 1'024 = 2^10, 33 need 1'056 and so 2^11, and 1'000 need 32'000 and so 2^15.
  // With a budget of 98'307 the same 1'000 documents get 12, because the budget's own size is the
  // smaller. No document count at all means the budget's size, unlike a count of 0, which gives
  // the minimum.
  const std::tuple<std::uint64_t, std::optional<std::size_t>, std::size_t> cases[] = {
      {15'000'000, std::nullopt, 19}, {15'000'000, 0, 10},         {15'000'000, 1, 10},
      {15'000'000, 32, 10},           {15'000'000, 33, 11},        {15'000'000, 1'000, 15},
      {15'000'000, 16'384, 19},       {15'000'000, 1'000'000, 19}, {98'307, 1'000, 12},
  };
  for (const auto& [budget, docs, k] : cases) {
    auto got = compute_initial_table_size(budget, docs);
    ASSERT_TRUE(got.has_value()) << budget;
    EXPECT_EQ(*got, k) << budget << " " << docs.value_or(0);
  }
  // A short run would fit the smallest table, but the budget check still applies, so a budget
  // below the minimum stays an error.
  EXPECT_FALSE(compute_initial_table_size(24'578, 10).has_value());
}

TEST(SegmentWriter, TooSmallBudgetCreatesNoFile) {
  SmallSchema s;
  TestIndex t(s.schema);
  // The listing is compared with a snapshot, so files already in the index directory do not
  // matter. The budget must be checked before the writer opens any component file, or a refused
  // writer would leave new names behind.
  const auto before = t.dir.names();
  EXPECT_FALSE(SegmentWriter::for_segment(24'578, t.index->new_segment()).has_value());
  EXPECT_EQ(t.dir.names(), before);
}

// Random documents against a model of terms, positions, fieldnorms and
// stored documents.
TEST(Segment, WriteReadRoundTrip) {
  SmallSchema s;
  TestIndex t(s.schema);
  // The fixed seed makes a failure repeatable. Values are drawn with rng() % n because mt19937's
  // sequence is fixed by the standard, while the results of the library's distributions may differ
  // between implementations.
  std::mt19937 rng(11);
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
  std::vector<Document> docs;
  std::map<std::string, testing::PostingsModel> title_model, body_model;
  std::map<std::uint64_t, testing::PostingsModel> num_model;
  std::vector<std::uint32_t> title_len, num_len;
  const std::uint32_t n = 300;  // more than two postings blocks for common words
  for (std::uint32_t d = 0; d < n; ++d) {
    Document doc;
    // Runs on through all title values of one document, because positions are counted for the
    // field and not for the single value.
    std::uint32_t position = 0;
    const int values = static_cast<int>(rng() % 3);  // 0, 1 or 2 title values
    for (int v = 0; v < values; ++v) {
      std::string value;
      const int len = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < len; ++i) {
        const std::string& w = words[rng() % words.size()];
        value += (i ? " " : "") + w;
        title_model[w][d].push_back(position++);
      }
      ++position;  // the gap between two values
      doc.add_text(s.title, value);
    }
    // Takes out the one gap added after each value, since the norm counts tokens only. Values of
    // two and one words get positions 0, 1 and 3 and leave position at 5, so the length is 5 - 2 =
    // 3.
    title_len.push_back(values == 0 ? 0 : position - static_cast<std::uint32_t>(values));
    const std::string& bw = words[rng() % words.size()];
    doc.add_text(s.body, bw + " " + bw);
    // The subscript alone creates the entry for this document, with an empty position list,
    // because body records no positions. The word occurring twice still makes one posting.
    body_model[bw][d];
    const int nums = static_cast<int>(rng() % 3);
    for (int i = 0; i < nums; ++i) {
      const std::uint64_t v = rng() % 5;
      doc.add_u64(s.num, v);
      // Drawing the same number twice for a document leaves one model entry, while num_len counts
      // both values: 3 and 3 give one posting and a norm of 2.
      num_model[v][d];
    }
    num_len.push_back(static_cast<std::uint32_t>(nums));
    doc.add_text(s.note, "kept " + std::to_string(d));
    docs.push_back(std::move(doc));
  }
  auto written = t.write(docs);
  ASSERT_EQ(written.opstamps.size(), n);
  // The fixture stamps documents from 100 upward, and finalizing must return the stamps in
  // document order, because the position in this vector is the document id.
  for (std::uint32_t d = 0; d < n; ++d) EXPECT_EQ(written.opstamps[d], 100 + d);

  const SegmentReader reader = testing::open_reader(written.segment);
  EXPECT_EQ(reader.max_doc(), n);
  EXPECT_EQ(reader.num_docs(), n);
  EXPECT_FALSE(reader.has_deletes());
  EXPECT_EQ(reader.segment_id(), written.segment.id());
  EXPECT_FALSE(reader.delete_opstamp().has_value());

  // The models are ordered maps keyed by the word, so the keys collected here come out in byte
  // order, the order in which the term dictionary is expected to list them. Words never drawn are
  // absent from both.
  std::vector<std::string> expected_keys;
  for (const auto& [w, model] : title_model) {
    expected_keys.push_back(w);
    EXPECT_EQ(testing::read_postings(reader, s.title, testing::bytes_of(w), IndexRecordOption::WithFreqsAndPositions),
              model)
        << w;
  }
  EXPECT_EQ(testing::term_keys(reader, s.title), expected_keys);
  for (const auto& [w, model] : body_model) {
    EXPECT_EQ(testing::read_postings(reader, s.body, testing::bytes_of(w), IndexRecordOption::WithFreqs), model) << w;
  }
  for (const auto& [v, model] : num_model) {
    const schema::Term term = schema::Term::from_field_u64(s.num, v);
    EXPECT_EQ(testing::read_postings(reader, s.num, term.value_bytes(), IndexRecordOption::Basic), model) << v;
  }
  // The token total is the sum of the exact lengths, without position gaps and without the
  // rounding that field norm codes may bring.
  std::uint64_t total = 0;
  for (std::uint32_t len : title_len) total += len;
  EXPECT_EQ((*reader.inverted_index(s.title))->total_num_tokens(), total);

  auto title_norms = reader.get_fieldnorms_reader(s.title);
  auto num_norms = reader.get_fieldnorms_reader(s.num);
  ASSERT_TRUE(title_norms.has_value() && num_norms.has_value());
  for (std::uint32_t d = 0; d < n; ++d) {
    // Title lengths go through the norm code before comparing, because the reader returns the
    // one-byte id and not the length. The counts of num are at most 2 and are compared directly,
    // as such small lengths are their own ids.
    EXPECT_EQ(title_norms->fieldnorm_id(d), fieldnorm::fieldnorm_to_id(title_len[d])) << d;
    EXPECT_EQ(num_norms->fieldnorm_id(d), num_len[d]) << d;
  }
  // A field without norms gives an error rather than a reader of zeros, so a caller cannot mistake
  // missing norms for empty values.
  EXPECT_FALSE(reader.get_fieldnorms_reader(s.tag).has_value());
  EXPECT_EQ(reader.get_fieldnorms_reader(s.tag).error().display(),
            "Schema error: 'Field norm not found for field \"tag\". Was the field set to record norm during "
            "indexing?'");

  auto store = store::StoreReader::open(reader.store_file(), 4);
  ASSERT_TRUE(store.has_value());
  for (std::uint32_t d = 0; d < n; ++d) {
    auto doc = store->get(d);
    ASSERT_TRUE(doc.has_value());
    // Only the stored fields can come back, so the original is first reduced to them. The body
    // text, for one, is indexed but not stored.
    EXPECT_EQ(*doc, testing::stored_part(s.schema, docs[d])) << d;
  }

  // Without a delete file the iterator must yield the full range 0 to n - 1; checking the last id
  // as well as the size catches a range that is shifted by one.
  std::vector<DocId> alive;
  for (DocId d : reader.doc_ids_alive()) alive.push_back(d);
  EXPECT_EQ(alive.size(), n);
  EXPECT_EQ(alive.back(), n - 1);
}

// Title positions are a = 0 and b = 1, then one position is skipped and c = 3. The skip keeps a
// phrase query for "b c" from matching across two separate values. The values of a field are
// gathered from the whole document, so the numbers between them change nothing.
TEST(Segment, ValuesOfOneFieldAreOnePositionApart) {
  SmallSchema s;
  TestIndex t(s.schema);
  Document doc;
  doc.add_text(s.title, "a b");
  doc.add_u64(s.num, 1);
  doc.add_text(s.title, "c");  // after another field: still the same group
  doc.add_u64(s.num, 2);
  doc.add_u64(s.num, 3);
  Document empty;
  empty.add_text(s.note, "nothing indexed");
  const auto written = t.write({doc, empty});
  const SegmentReader reader = testing::open_reader(written.segment);
  const auto pos = IndexRecordOption::WithFreqsAndPositions;
  EXPECT_EQ(testing::read_postings(reader, s.title, testing::bytes_of("a"), pos), (testing::PostingsModel{{0, {0}}}));
  EXPECT_EQ(testing::read_postings(reader, s.title, testing::bytes_of("b"), pos), (testing::PostingsModel{{0, {1}}}));
  EXPECT_EQ(testing::read_postings(reader, s.title, testing::bytes_of("c"), pos), (testing::PostingsModel{{0, {3}}}));
  // Three tokens, although the last position is 3 and the gap would make a span of four. For num
  // the norm counts the values instead.
  EXPECT_EQ(reader.get_fieldnorms_reader(s.title)->fieldnorm_id(0), 3);
  EXPECT_EQ(reader.get_fieldnorms_reader(s.num)->fieldnorm_id(0), 3);
  // The last document had no value: id 0.
  EXPECT_EQ(reader.get_fieldnorms_reader(s.title)->fieldnorm_id(1), 0);
  // The norms must reach the last document even when it has no value in the field; otherwise their
  // length would differ from max_doc, and opening a segment checks the two against each other.
  EXPECT_EQ(reader.get_fieldnorms_reader(s.title)->num_docs(), 2u);
}

TEST(Segment, DatesAreCutTowardZeroAndFacetsIndexTheirPrefixes) {
  SmallSchema s;
  TestIndex t(s.schema);
  Document doc;
  doc.add_date(s.when, DateTime::from_timestamp_nanos(-1'500'000'000));
  auto facet = schema::Facet::from_text("/a/b");
  ASSERT_TRUE(facet.has_value());
  doc.add_facet(s.tag, *facet);
  const auto written = t.write({doc});
  const SegmentReader reader = testing::open_reader(written.segment);
  // -1.5 seconds becomes -1 second. Rounding down would give -2 seconds, so a negative date is
  // what tells the two roundings apart.
  const auto minus_one = schema::Term::from_field_date(s.when, DateTime::from_timestamp_nanos(-1'000'000'000));
  EXPECT_EQ(testing::read_postings(reader, s.when, minus_one.value_bytes(), IndexRecordOption::Basic),
            (testing::PostingsModel{{0, {}}}));
  // The levels of a facet are joined by a zero byte, so the third key needs its explicit length of
  // 3; a plain literal would end at that byte and equal "a".
  EXPECT_EQ(testing::term_keys(reader, s.tag), (std::vector<std::string>{"", "a", std::string("a\0b", 3)}));
}

TEST(Segment, WrongValueKindRefusesTheDocumentAlone) {
  SmallSchema s;
  TestIndex t(s.schema);
  auto writer = SegmentWriter::for_segment(testing::kBudget, t.index->new_segment());
  ASSERT_TRUE(writer.has_value());
  Document bad;
  // The valid title comes before the wrong number on purpose: a writer that recorded values while
  // checking them would already have taken these two words when it meets the i64.
  bad.add_text(s.title, "recorded before");
  bad.add_i64(s.num, -3);
  const auto before = writer->mem_usage();
  auto refused = writer->add_document(AddOperation{1, bad});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Schema error: 'Expected a U64 for field \"num\"'");
  // The free function and the writer must agree on the message, so a document checked ahead of
  // time fails in the same way as one given to the writer.
  EXPECT_EQ(validate_document(s.schema, bad).error().display(), refused.error().display());
  EXPECT_EQ(writer->max_doc(), 0u);
  // Unchanged memory and a max_doc of 0 together show that the refused document left no terms and
  // used no document id.
  EXPECT_EQ(writer->mem_usage(), before);

  // A number in a text field is skipped, not refused; an unknown field is.
  Document fine;
  fine.add_u64(s.title, 5);
  fine.add_text(s.title, "kept");
  EXPECT_TRUE(validate_document(s.schema, fine).has_value());
  Document unknown;
  // The schema has six fields, so id 40 lies outside it.
  unknown.add_text(Field(40), "x");
  EXPECT_FALSE(validate_document(s.schema, unknown).has_value());

  ASSERT_TRUE(writer->add_document(AddOperation{2, fine}).has_value());
  // Taken before finalize, which consumes the writer. This handle does not carry the final
  // document count, so with_max_doc(1) supplies it below before the segment is opened.
  const index::Segment segment = writer->segment();
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value());
  // Only the accepted document has a stamp; the stamp 1 of the refused one must not appear, or
  // stamps and document ids would no longer line up.
  EXPECT_EQ(*opstamps, (std::vector<Opstamp>{2}));
  const SegmentReader reader = testing::open_reader(segment.with_max_doc(1));
  // Neither the number 5 nor the words of the refused document became terms.
  EXPECT_EQ(testing::term_keys(reader, s.title), (std::vector<std::string>{"kept"}));
}

TEST(Segment, UnknownTokenizerIsASchemaError) {
  schema::SchemaBuilder b;
  schema::TextOptions o = text_options(IndexRecordOption::Basic, false);
  o.indexing->tokenizer = "nope";
  b.add_text_field("f", o);
  TestIndex t(std::move(b).build());
  // The tokenizer is looked up when the writer is made, so a bad name shows before any document is
  // added. The message names the field and not the tokenizer.
  auto writer = SegmentWriter::for_segment(testing::kBudget, t.index->new_segment());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().display(), "Schema error: 'Error getting tokenizer for field: f'");
}

TEST(SegmentReader, StoredOnlyFieldGivesAnEmptyUncachedReader) {
  SmallSchema s;
  TestIndex t(s.schema);
  Document doc;
  doc.add_text(s.note, "x");
  const SegmentReader reader = testing::open_reader(t.write({doc}).segment);
  auto first = reader.inverted_index(s.note);
  auto second = reader.inverted_index(s.note);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both readers are still held here, so different addresses really mean two objects; had the
  // first been released, the second could have reused its address.
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ((*first)->record_option(), IndexRecordOption::Basic);
  EXPECT_EQ((*first)->total_num_tokens(), 0u);
  // An indexed field the segment never saw: empty too; a used one is cached.
  EXPECT_EQ((*reader.inverted_index(s.body))->terms().num_terms(), 0u);
  doc.add_text(s.title, "y");
  // Needs a second segment, because the first was written before the title was added. Here title
  // has postings, so two calls must return the same object.
  const SegmentReader used = testing::open_reader(t.write({doc}).segment);
  EXPECT_EQ(used.inverted_index(s.title)->get(), used.inverted_index(s.title)->get());
}

// A document of the title "w" and the number 4.
Document title_and_num(const SmallSchema& s) {
  Document doc;
  doc.add_text(s.title, "w");
  doc.add_u64(s.num, 4);
  return doc;
}

// Writes the alive set of `alive` as the segment's delete file and returns
// the segment with that delete meta.
index::Segment with_deletes(const index::Segment& segment, const std::vector<bool>& alive, Opstamp opstamp) {
  BitSet bits = BitSet::with_max_value(static_cast<std::uint32_t>(alive.size()));
  std::uint32_t deleted = 0;
  for (std::uint32_t d = 0; d < alive.size(); ++d) {
    if (alive[d]) {
      bits.insert(d);
    } else {
      ++deleted;
    }
  }
  // The delete meta has to be set before the file is opened, because the opstamp is part of the
  // file's name: opstamp 5 gives a name ending in ".5.del".
  const index::Segment out = segment.index().segment(segment.meta().with_delete_meta(deleted, opstamp));
  auto write = out.open_write(index::SegmentComponent::Delete);
  // EXPECT is used because the ASSERT macros return void from the function, which one that returns
  // a segment cannot do.
  EXPECT_TRUE(write.has_value());
  EXPECT_TRUE(bits.serialize(*write).has_value());
  EXPECT_TRUE(std::move(*write).terminate().has_value());
  return out;
}

TEST(SegmentReader, DeletesFromTheDeleteFile) {
  SmallSchema s;
  TestIndex t(s.schema);
  std::vector<Document> docs(130);
  for (auto& d : docs) d.add_text(s.title, "w");
  const auto written = t.write(docs);
  {
    std::vector<bool> alive(8, true);
    alive[2] = alive[5] = false;
    const auto eight = t.write(std::vector<Document>(8, docs[0]));
    const SegmentReader reader = testing::open_reader(with_deletes(eight.segment, alive, 7));
    EXPECT_EQ(reader.num_docs(), 6u);
    EXPECT_EQ(reader.num_deleted_docs(), 2u);
    EXPECT_TRUE(reader.has_deletes());
    EXPECT_TRUE(reader.is_deleted(2) && reader.is_deleted(5) && !reader.is_deleted(0));
    EXPECT_EQ(reader.delete_opstamp(), std::optional<Opstamp>(7));
    std::vector<DocId> ids;
    for (DocId d : reader.doc_ids_alive()) ids.push_back(d);
    EXPECT_EQ(ids, (std::vector<DocId>{0, 1, 3, 4, 6, 7}));
    // Postings are not filtered.
    EXPECT_EQ((*reader.inverted_index(s.title))->doc_freq(schema::Term::from_field_text(s.title, "w")).value(), 8u);
  }
  std::vector<bool> alive(130, true);
  // 130 documents take three 64-bit words of the alive set. One document is deleted in each: 3 in
  // the first, 64 as the first bit of the second, and 129 as the last valid bit of the third,
  // where an iterator could run past the end.
  alive[3] = alive[64] = alive[129] = false;
  const SegmentReader reader = testing::open_reader(with_deletes(written.segment, alive, 9));
  std::vector<DocId> ids;
  for (DocId d : reader.doc_ids_alive()) ids.push_back(d);
  ASSERT_EQ(ids.size(), 127u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 64u), 0);

  // A delete meta of no deleted document still names its file: written,
  // the segment opens without deletes.
  const index::Segment zero = with_deletes(written.segment, std::vector<bool>(130, true), 3);
  EXPECT_FALSE(testing::open_reader(zero).has_deletes());
}

// meta.json's counts are checked against the segment's own files: a max_doc
// or a deleted count that differs from theirs (a damaged digit), or
// declared deletes whose file is missing, fail the open instead of reading
// documents that do not exist, hiding real ones or bringing deleted ones
// back; Index::check_files names the file.
TEST(SegmentReader, CountsOfTheMetaThatTheFilesDoNotHoldAreCorruption) {
  SmallSchema s;
  TestIndex t(s.schema);
  const Document doc = title_and_num(s);
  const auto written = t.write({doc, doc, doc, doc});
  const index::SegmentId id = written.segment.id();
  // Wanted for the file it leaves on disk, ".5.del", with one of four documents deleted. The cases
  // below build their own metas and pick that file up through opstamp 5.
  const index::Segment deleted_one = with_deletes(written.segment, {true, false, true, true}, 5);
  // Makes a segment of the same id, and so of the same files, but with counts chosen by the case.
  // Only the meta differs from what was written.
  const auto as_read = [&](std::uint32_t max_doc, std::optional<index::DeleteMeta> deletes) {
    return t.index->segment(t.index->inventory().track(index::InnerSegmentMeta(id, max_doc, deletes, false)));
  };
  struct Case {
    const char* what;
    std::uint32_t max_doc;
    std::optional<index::DeleteMeta> deletes;
    std::string file;  // the damaged file's extension; empty: opens
  };
  // With a wrong max_doc both the fast fields and the field norms disagree with the meta, yet the
  // fast file is the one named, so it is checked first. The field norms need the separate setup
  // after the loop.
  const Case cases[] = {
      {"as written", 4, std::nullopt, ""},
      {"as written, with its deletes", 4, index::DeleteMeta{1, 5}, ""},
      {"one more document", 5, std::nullopt, ".fast"},
      {"one document less", 3, std::nullopt, ".fast"},
      {"no deletes counted", 4, index::DeleteMeta{0, 5}, ".5.del"},
      {"more deletes counted", 4, index::DeleteMeta{3, 5}, ".5.del"},
      {"deletes of an opstamp without a file", 4, index::DeleteMeta{1, 4}, ".4.del"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const index::Segment segment = as_read(c.max_doc, c.deletes);
    auto reader = SegmentReader::open(segment);
    if (c.file.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // reader that opened.
      EXPECT_TRUE(reader.has_value()) << reader.error().display();
      continue;
    }
    ASSERT_FALSE(reader.has_value());
    // No file of opstamp 4 exists, so this fails while opening it, before any count can be
    // compared, and the error is not a corruption that carries a path.
    if (c.file == ".4.del") {
      EXPECT_EQ(reader.error().kind(), SorbixError::Kind::OpenReadError);
    } else {
      ASSERT_EQ(reader.error().kind(), SorbixError::Kind::DataCorruption) << reader.error().display();
      EXPECT_EQ(reader.error().data_corruption()->filepath(),
                std::optional<std::filesystem::path>(id.uuid_string() + c.file));
    }
  }
  (void)deleted_one;

  // Field norms of another segment's length, under fast fields that agree
  // with the meta.
  const auto five = t.write({doc, doc, doc, doc, doc});
  const auto path_of = [&](const index::Segment& segment) {
    return t.dir.path() / segment.relative_path(index::SegmentComponent::FieldNorms);
  };
  // Must come after the cases above, as it replaces the norms of the segment they open. The target
  // exists, so the copy needs overwrite_existing. Afterwards the norms hold 5 documents while the
  // meta and the fast fields still say 4.
  std::filesystem::copy_file(path_of(five.segment), path_of(written.segment),
                             std::filesystem::copy_options::overwrite_existing);
  auto reader = SegmentReader::open(as_read(4, std::nullopt));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().display(),
            fmt::format("Data corrupted: 'Data corruption (in file `\"{}.fieldnorm\"`): the field norms of \"title\" "
                        "hold 5 documents, meta.json says the segment has 4.'",
                        id.uuid_string()));
}

TEST(SegmentReader, DeleteFileOfAnotherSizeIsCorruption) {
  SmallSchema s;
  TestIndex t(s.schema);
  Document doc;
  doc.add_text(s.title, "w");
  const auto written = t.write({doc, doc, doc});
  // The meta counts one deleted document and the bits hold one cleared bit, so the counts agree.
  // Only the length is wrong: two bits for three documents.
  auto reader = SegmentReader::open(with_deletes(written.segment, {true, false}, 4));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), SorbixError::Kind::DataCorruption);
}

TEST(SegmentReader, MissingFiles) {
  SmallSchema s;
  TestIndex t(s.schema);
  const auto written = t.write({title_and_num(s)});
  const auto path_of = [&](index::SegmentComponent c) { return t.dir.path() / written.segment.relative_path(c); };

  // Positions gone: the segment opens; only fields with postings fail.
  std::filesystem::remove(path_of(index::SegmentComponent::Positions));
  {
    const SegmentReader reader = testing::open_reader(written.segment);
    // The missing positions show up when the title is first asked for, not at open. body is
    // indexed without positions and must keep working.
    auto title = reader.inverted_index(s.title);
    ASSERT_FALSE(title.has_value());
    EXPECT_EQ(title.error().display(),
              "Data corrupted: 'Data corruption: Failed to open field \"title\"'s positions in the composite file. "
              "Has the schema been modified?.'");
    EXPECT_TRUE(reader.inverted_index(s.body).has_value());
  }
  // A positions file that exists but cannot be read is an error.
  std::filesystem::create_directory(path_of(index::SegmentComponent::Positions));
  EXPECT_FALSE(SegmentReader::open(written.segment).has_value());
  std::filesystem::remove(path_of(index::SegmentComponent::Positions));

  // The positions file stays missing during this loop, which does not matter since its absence
  // alone lets the segment open. Each file is moved back before the next pass, so a failure comes
  // from that one file.
  for (auto c : {index::SegmentComponent::Terms, index::SegmentComponent::Store, index::SegmentComponent::Postings,
                 index::SegmentComponent::FastFields, index::SegmentComponent::FieldNorms}) {
    const auto path = path_of(c);
    const auto moved = path.string() + ".away";
    std::filesystem::rename(path, moved);
    auto reader = SegmentReader::open(written.segment);
    ASSERT_FALSE(reader.has_value()) << path;
    EXPECT_EQ(reader.error().kind(), SorbixError::Kind::OpenReadError) << path;
    std::filesystem::rename(moved, path);
  }
}

// One field per value kind; each value becomes one term of its field's
// encoding, and the fieldnorm counts values.
TEST(Segment, TermsOfEveryValueKind) {
  schema::SchemaBuilder b;
  const auto n = numeric_options(true, true, false, false);
  const Field i = b.add_i64_field("i", n);
  const Field f = b.add_f64_field("f", n);
  const Field o = b.add_bool_field("o", n);
  schema::BytesOptions bo;
  bo.indexed = true;
  bo.fieldnorms = true;
  const Field by = b.add_bytes_field("b", bo);
  schema::IpAddrOptions io;
  io.indexed = true;
  io.fieldnorms = true;
  const Field ip = b.add_ip_addr_field("ip", io);
  const Field pre = b.add_text_field("pre", text_options(IndexRecordOption::WithFreqsAndPositions, false));
  TestIndex t(std::move(b).build());

  schema::Ipv6Addr addr{};
  addr[15] = 1;
  tokenizer::PreTokenizedString tokens;
  tokens.text = "Not Tokenized Again";
  // The positions 0 and 4 are not consecutive, so the test can tell whether given positions are
  // kept or counted anew. The terms share no word with the text, and the capital in "Given" shows
  // that no tokenizer or lowercasing ran on them.
  for (const auto& [text, position] : {std::pair<std::string, std::size_t>{"Given", 0}, {"words", 4}}) {
    tokenizer::Token token;
    token.text = text;
    token.position = position;
    tokens.tokens.push_back(token);
  }
  Document doc;
  doc.add_i64(i, -7);
  doc.add_i64(i, 7);
  doc.add_f64(f, -0.5);
  doc.add_bool(o, true);
  doc.add_bytes(by, {0, 255});
  doc.add_ip_addr(ip, addr);
  doc.add_field_value(pre, OwnedValue::pre_tok_str(tokens));
  const SegmentReader reader = open_reader(t.write({doc}).segment);

  const auto key = [](const schema::Term& term) {
    return std::string(term.value_bytes().begin(), term.value_bytes().end());
  };
  // The keys are listed in dictionary order, so -7 standing before 7 also requires that the i64
  // encoding sort negative numbers first. The bytes key starts with a zero byte and needs its
  // explicit length.
  const std::pair<Field, std::vector<std::string>> cases[] = {
      {i, {key(schema::Term::from_field_i64(i, -7)), key(schema::Term::from_field_i64(i, 7))}},
      {f, {key(schema::Term::from_field_f64(f, -0.5))}},
      {o, {key(schema::Term::from_field_bool(o, true))}},
      {by, {std::string("\0\xff", 2)}},
      {ip, {key(schema::Term::from_field_ip_addr(ip, addr))}},
      {pre, {"Given", "words"}},
  };
  for (const auto& [field, keys] : cases) EXPECT_EQ(term_keys(reader, field), keys) << field.field_id();
  EXPECT_EQ(reader.get_fieldnorms_reader(i)->fieldnorm_id(0), 2);
  EXPECT_EQ(reader.get_fieldnorms_reader(ip)->fieldnorm_id(0), 1);
  // Two tokens were given, so the norm is 2, even though their positions reach 4.
  EXPECT_EQ(reader.get_fieldnorms_reader(pre)->fieldnorm_id(0), 2);
  EXPECT_EQ(read_postings(reader, pre, bytes_of("words"), IndexRecordOption::WithFreqsAndPositions),
            (PostingsModel{{0, {4}}}));
}

// A writer finalized without documents still completes every file.
TEST(Segment, EmptySegmentOpens) {
  schema::SchemaBuilder b;
  const Field title = b.add_text_field("title", text_options(IndexRecordOption::WithFreqsAndPositions, true));
  b.add_u64_field("n", numeric_options(true, true, true, true));
  TestIndex t(std::move(b).build());
  const auto written = t.write({});
  EXPECT_TRUE(written.opstamps.empty());
  const SegmentReader reader = open_reader(written.segment);
  // With no documents the norms have length 0 and the alive range is empty, but the readers must
  // still exist, since a missing file would fail the open.
  EXPECT_EQ(reader.max_doc(), 0u);
  EXPECT_EQ(reader.get_fieldnorms_reader(title)->num_docs(), 0u);
  EXPECT_TRUE(term_keys(reader, title).empty());
  EXPECT_EQ(reader.doc_ids_alive().begin(), reader.doc_ids_alive().end());
}

// A value only the fast-field side refuses (an i64 in a fast u64 field that
// is not indexed) is refused before it is stamped, and no worker dies of it.
TEST(DocumentValidator, IndexWriterRefusesFastFieldErrorsBeforeStamping) {
  schema::SchemaBuilder b;
  const Field title = b.add_text_field("title", text_options(IndexRecordOption::Basic, true));
  // Being fast without being indexed, the field is passed over by the indexing check, so only the
  // fast-field check can object to an i64.
  const Field n = b.add_u64_field("n", numeric_options(false, false, true, true));
  TestIndex t(std::move(b).build());
  // The lock is acquired first and then moved into the writer, which holds it from there on.
  auto lock = t.index->directory().acquire_lock(directory::index_writer_lock());
  ASSERT_TRUE(lock.has_value());
  auto writer = IndexWriter::create(*t.index, 1, 15'000'000, std::move(*lock));
  ASSERT_TRUE(writer.has_value());
  Document bad;
  bad.add_text(title, "bad");
  bad.add_i64(n, -1);
  auto refused = writer->add_document(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorbixError::Kind::SchemaError);
  auto validator = DocumentValidator::for_index(*t.index);
  ASSERT_TRUE(validator.has_value());
  // The validator covers both sides and refuses the document, while validate_document looks at
  // indexing alone. Code that stamps documents therefore needs the validator.
  EXPECT_FALSE(validator->check(bad).has_value());
  EXPECT_TRUE(validate_document(t.index->schema(), bad).has_value());  // the indexing side alone accepts it

  Document good;
  good.add_text(title, "good");
  good.add_u64(n, 1);
  // Using the same writer after the refusal, through to a commit, shows that its worker is still
  // running. The single segment with one document shows that the bad one never reached it.
  ASSERT_TRUE(writer->add_document(good).has_value());
  ASSERT_TRUE(writer->commit().has_value());
  auto metas = t.index->searchable_segment_metas();
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ((*metas)[0].max_doc(), 1u);
}

}  // namespace
}  // namespace sorbix::indexer
