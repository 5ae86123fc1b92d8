/*
 * Drives the postings writers in memory, from tokens and raw values to readable postings. The
 * Recorders tests look at the byte lists that subscribe leaves in the arena of an IndexingContext.
 * The PostingsWriter tests use MiniSegment instead: its add_ methods fill one shared context,
 * finish serializes it into three in-memory composite files, and reader opens one field from them,
 * so adding comes first, finish once, and reader last. read_all turns a term's cursor into a list
 * of Posting values that is compared with a literal or with a model.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "postings/postings_writer.h"
#include "postings/recorder.h"
#include "postings_fixture.h"
#include "sorbix/schema/schema.h"
#include "sorbix/tokenizer/pre_tokenized.h"

namespace sorbix::postings {
namespace {

using schema::Field;
using testing::Basic;
using testing::Freq;
using testing::Pos;
using Bytes = std::vector<std::uint8_t>;

// A token before it is handed to the tokenizer stream. position_length is the number of positions
// it spans, so position 1 with length 3 ends at 4; add_json_text does not pass it on.
struct Tok {
  std::string text;
  std::size_t position;
  std::size_t position_length = 1;
};

schema::TextOptions text_options(IndexRecordOption record) {
  schema::TextOptions o;
  o.indexing = schema::TextFieldIndexing{record, true, "default"};
  return o;
}

// One in-memory segment: fields "basic", "freq", "pos" (text), "num" (u64)
// and "json" (JSON, positions).
class MiniSegment {
 public:
  MiniSegment() : schema_(make_schema()), writers_(PerFieldPostingsWriter::for_schema(schema_)) {}

  // Field ids follow the order in which make_schema adds the fields, so the two lists have to
  // change together.
  static constexpr Field kBasic{0}, kFreq{1}, kPos{2}, kNum{3}, kJson{4};

  // Indexes one text value of `field` in `doc`.
  void add_text(DocId doc, Field field, const std::vector<Tok>& toks, IndexingPosition& state) {
    tokenizer::PreTokenizedString value;
    for (const Tok& t : toks) {
      tokenizer::Token token;
      token.text = t.text;
      token.position = t.position;
      token.position_length = t.position_length;
      value.tokens.push_back(token);
    }
    tokenizer::PreTokenizedStream stream(std::move(value));
    // The term starts with the field header and no text. index_text gets it as the prefix for the
    // token keys and has to hand it back without text, which the check after the call confirms.
    schema::Term term = schema::Term::from_field_text(field, "");
    writers_.get_for_field(field).index_text(doc, stream, term, ctx_, state);
    EXPECT_TRUE(term.is_empty());
  }
  // Starts at position 0 with a state of its own. For several values of one field in one document
  // use the overload above with a shared state, so that later positions continue after earlier
  // ones.
  void add_text(DocId doc, Field field, const std::vector<Tok>& toks) {
    IndexingPosition state;
    add_text(doc, field, toks, state);
  }

  // A number skips the token path: subscribe gets the whole serialized term as its key and
  // position 0.
  void add_u64(DocId doc, Field field, std::uint64_t v) {
    const schema::Term term = schema::Term::from_field_u64(field, v);
    writers_.get_for_field(field).subscribe(doc, 0, term.serialized_term(), ctx_);
  }

  // JSON keys as the segment writer builds them: header, path id, type code,
  // value bytes.
  Bytes json_key(std::string_view path, std::uint8_t type, Bytes value) {
    // Field id in four big-endian bytes, then the JSON type code, five bytes in all; only the low
    // byte is filled because kJson is 4.
    Bytes key{0, 0, 0, static_cast<std::uint8_t>(kJson.field_id()), 'j'};
    // The key holds a path id, not the path text, so it has a fixed 10-byte lead before the value.
    // An unseen path gets its id here; the dictionary later shows the path itself.
    const std::uint32_t id = ctx_.get_or_allocate_unordered_path_id(path);
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<std::uint8_t>(id >> (24 - 8 * i)));
    key.push_back(type);
    key.insert(key.end(), value.begin(), value.end());
    return key;
  }
  void add_json_u64(DocId doc, std::string_view path, std::uint64_t v) {
    // Big-endian, so that byte order equals numeric order: 7 becomes seven zero bytes and 0x07.
    Bytes value(8);
    for (int i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    writers_.get_for_field(kJson).subscribe(doc, 0, json_key(path, 'u', value), ctx_);
  }
  void add_json_text(DocId doc, std::string_view path, const std::vector<Tok>& toks) {
    Bytes prefix = json_key(path, 's', {});
    schema::Term term = schema::Term::from_field_text(kJson, "");
    // The term was made as a text term, so its type code is replaced by Json. The first five bytes
    // of the prefix are that same header, and subspan(5) leaves the path id and 's' to append.
    term.set_field_and_type(schema::Type::Json, kJson);
    term.append_bytes(std::span<const std::uint8_t>(prefix).subspan(5));
    tokenizer::PreTokenizedString value;
    for (const Tok& t : toks) {
      tokenizer::Token token;
      token.text = t.text;
      token.position = t.position;
      value.tokens.push_back(token);
    }
    tokenizer::PreTokenizedStream stream(std::move(value));
    IndexingPosition state;
    writers_.get_for_field(kJson).index_text(doc, stream, term, ctx_, state);
  }

  IndexingContext& ctx() { return ctx_; }
  PostingsWriter& writer(Field f) { return writers_.get_for_field(f); }

  // Serializes and opens the readers of every field.
  void finish(const DocIdMapping* mapping = nullptr) {
    // Call once: the sinks append to the three byte vectors, and reader takes files_ by index, 0
    // for terms, 1 for postings, 2 for positions. A null mapping keeps the document ids as they
    // are.
    InvertedIndexSerializer serializer(testing::composite_over(terms_), testing::composite_over(postings_),
                                       testing::composite_over(positions_));
    auto status = serialize_postings(ctx_, schema_, writers_, nullptr, mapping, serializer);
    ASSERT_TRUE(status.has_value()) << status.error().display();
    ASSERT_TRUE(std::move(serializer).close());
    for (auto* bytes : {&terms_, &postings_, &positions_}) {
      auto file = directory::CompositeFile::open(FileSlice::from_vec(*bytes));
      ASSERT_TRUE(file.has_value());
      files_.push_back(std::move(*file));
    }
  }

  // The field's reader; a field without terms has no parts.
  std::optional<InvertedIndexReader> reader(Field f) {
    const auto terms = files_[0].open_read(f.field_id());
    if (!terms) return std::nullopt;
    auto dict = termdict::TermDictionary::open(*terms);
    EXPECT_TRUE(dict.has_value());
    const auto option = schema_.get_field_entry(f).field_type().index_record_option().value_or(Basic);
    auto r = InvertedIndexReader::open(std::move(*dict), *files_[1].open_read(f.field_id()),
                                       *files_[2].open_read(f.field_id()), option);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

 private:
  static schema::Schema make_schema() {
    schema::SchemaBuilder b;
    b.add_text_field("basic", text_options(Basic));
    b.add_text_field("freq", text_options(Freq));
    b.add_text_field("pos", text_options(Pos));
    schema::NumericOptions num;
    num.indexed = true;
    b.add_u64_field("num", num);
    schema::JsonObjectOptions json;
    json.indexing = schema::TextFieldIndexing{Pos, true, "default"};
    b.add_json_field("json", json);
    return std::move(b).build();
  }

  // schema_ has to stay ahead of writers_: members are initialized in declaration order, and
  // writers_ is built from schema_.
  schema::Schema schema_;
  IndexingContext ctx_;
  PerFieldPostingsWriter writers_;
  Bytes terms_, postings_, positions_;
  std::vector<directory::CompositeFile> files_;
};

struct Posting {
  DocId doc;
  std::uint32_t tf;
  std::vector<std::uint32_t> positions;
  bool operator==(const Posting&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Posting& p) {
  os << "{doc " << p.doc << " tf " << p.tf << " pos";
  for (auto x : p.positions) os << " " << x;
  return os << "}";
}

// Two cases give an empty list: a term missing from the dictionary, which is no failure, and a
// read error, which also fails the test. Under Basic the frequency is set to 0, so expectations
// for such reads carry 0, not 1.
std::vector<Posting> read_all(const InvertedIndexReader& reader, std::span<const std::uint8_t> key,
                              IndexRecordOption option) {
  auto p = reader.read_postings(key, option);
  EXPECT_TRUE(p.has_value());
  if (!p || !p->has_value()) return {};
  std::vector<Posting> out;
  for (SegmentPostings& c = **p; c.doc() != TERMINATED; c.advance()) {
    Posting posting{c.doc(), has_freq(option) ? c.term_freq() : 0, {}};
    EXPECT_TRUE(c.positions(posting.positions));
    out.push_back(std::move(posting));
  }
  return out;
}

std::span<const std::uint8_t> key_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Recorders, ByteStreams) {
  IndexingContext ctx;
  auto writer = postings_writer_for_field(schema::FieldEntry::new_text("t", text_options(Basic)));
  const Bytes key{0, 0, 0, 0, 's', 'a'};
  writer->subscribe(0, 0, key, ctx);
  // The recorder type has to match the record option the writer was made with: DocIdRecorder for
  // Basic, TfAndPositionRecorder for positions.
  auto doc_ids = ctx.term_index.get<DocIdRecorder>(key, ctx.arena);
  ASSERT_TRUE(doc_ids.has_value());
  Bytes stream;
  doc_ids->stack.read_to_end(ctx.arena, stream);
  EXPECT_EQ(stream, Bytes{0x80});

  IndexingContext ctx2;
  auto positions = postings_writer_for_field(schema::FieldEntry::new_text("t", text_options(Pos)));
  // Positions are stored absolute and one higher, which leaves 0 free as the end-of-document mark:
  // 5 becomes 0x86.
  for (std::uint32_t p : {2u, 5u}) positions->subscribe(3, p, key, ctx2);
  positions->subscribe(4, 1, key, ctx2);
  auto rec = ctx2.term_index.get<TfAndPositionRecorder>(key, ctx2.arena);
  ASSERT_TRUE(rec.has_value());
  stream.clear();
  rec->stack.read_to_end(ctx2.arena, stream);
  // doc 3: positions 2, 5 (+1); end; doc 4 (delta 1): position 1 (+1); no end.
  EXPECT_EQ(stream, (Bytes{0x83, 0x83, 0x86, 0x80, 0x81, 0x82}));
  EXPECT_EQ(rec->num_docs, 2u);
  EXPECT_EQ(positions->total_num_tokens(), 3u);
}

// Occurrences of every width: document deltas of one to four VInt bytes
// and positions of one to five, so that one occurrence's bytes (an end of document, a
// delta, a position) run from one byte to more than a word. The byte list
// of each recorder kind matches its encoding built value by value.
TEST(Recorders, ByteStreamsOfWideValues) {
  std::mt19937 rng(5);
  const Bytes key{0, 0, 0, 0, 's', 'w'};
  const auto vint = [](Bytes& out, std::uint64_t v) { VInt::serialize_into_vec(v, out); };
  for (const IndexRecordOption option : {Basic, Freq, Pos}) {
    IndexingContext ctx;
    auto writer = postings_writer_for_field(schema::FieldEntry::new_text("t", text_options(option)));
    Bytes want;
    DocId doc = 0;
    for (int d = 0; d < 300; ++d) {
      // Deltas of up to 2^23 keep 300 documents inside the doc id range.
      const DocId delta = d == 0 ? 0 : 1 + (static_cast<DocId>(rng()) >> (9 + rng() % 23));
      doc += delta;
      // The mark that ends a document is written when the next one begins, so the last document
      // has none.
      if (d > 0 && option == Pos) want.push_back(0x80);
      vint(want, delta);
      std::uint32_t position = 0;
      const std::size_t occurrences = 1 + rng() % 3;
      for (std::size_t i = 0; i < occurrences; ++i) {
        // The shift of 3 to 31 bits varies the size. Steps stay below 2^29, so three of them fit
        // 32 bits; a step of 0 repeats a position.
        position += static_cast<std::uint32_t>(rng()) >> (3 + rng() % 29);
        writer->subscribe(doc, position, key, ctx);
        if (option == Pos) vint(want, std::uint64_t{position} + 1);
      }
      // A document's frequency is written when the next one starts.
      if (option == Freq && d + 1 < 300) vint(want, occurrences);
    }
    const auto addr = ctx.term_index.get_value_addr(key, ctx.arena);
    ASSERT_TRUE(addr.has_value());
    Bytes stream;
    // Every recorder kind starts with its byte list.
    ctx.arena.read<stacker::ExpUnrolledLinkedList>(*addr).read_to_end(ctx.arena, stream);
    EXPECT_EQ(stream, want) << static_cast<int>(option);
  }
}

TEST(PostingsWriter, FrequenciesAndPositionDeltas) {
  MiniSegment seg;
  const std::vector<Tok> toks{{"a", 2}, {"a", 5}, {"a", 9}, {"b", 9}, {"b", 9}};
  seg.add_text(1, MiniSegment::kFreq, toks);
  seg.add_text(1, MiniSegment::kPos, toks);
  seg.add_text(1, MiniSegment::kBasic, toks);
  seg.finish();
  EXPECT_EQ(read_all(*seg.reader(MiniSegment::kFreq), key_of("a"), Freq),
            (std::vector<Posting>{{1, 3, {}}}));
  EXPECT_EQ(read_all(*seg.reader(MiniSegment::kPos), key_of("a"), Pos),
            (std::vector<Posting>{{1, 3, {2, 5, 9}}}));
  // Two tokens at one position: a delta of 0.
  EXPECT_EQ(read_all(*seg.reader(MiniSegment::kPos), key_of("b"), Pos),
            (std::vector<Posting>{{1, 2, {9, 9}}}));
  EXPECT_EQ(read_all(*seg.reader(MiniSegment::kBasic), key_of("a"), Basic),
            (std::vector<Posting>{{1, 0, {}}}));
  // Occurrences are counted, not distinct terms: three of a and two of b.
  EXPECT_EQ(seg.reader(MiniSegment::kPos)->total_num_tokens(), 5u);
}

TEST(PostingsWriter, SecondValueStartsAfterTheFirst) {
  MiniSegment seg;
  IndexingPosition state;
  seg.add_text(0, MiniSegment::kPos, {{"x", 0}, {"y", 1, 3}}, state);
  EXPECT_EQ(state.end_position, 5u);  // end 4, plus the gap
  EXPECT_EQ(state.num_tokens, 2u);
  // The shared state moves this value by 5, so x at 0 is recorded at 5 and both land in one
  // posting.
  seg.add_text(0, MiniSegment::kPos, {{"x", 0}}, state);
  seg.finish();
  EXPECT_EQ(read_all(*seg.reader(MiniSegment::kPos), key_of("x"), Pos),
            (std::vector<Posting>{{0, 2, {0, 5}}}));
}

TEST(PostingsWriter, LongTokens) {
  MiniSegment seg;
  const std::string longest(MAX_TOKEN_LEN, 'q');
  const std::string too_long(MAX_TOKEN_LEN + 1, 'r');
  IndexingPosition state;
  // One token on each side of the limit. The over-long one is dropped without entering either
  // count or the dictionary, and the token after it is still indexed.
  seg.add_text(0, MiniSegment::kFreq, {{longest, 0}, {too_long, 1}, {"ok", 2}}, state);
  EXPECT_EQ(state.num_tokens, 2u);
  EXPECT_EQ(seg.writer(MiniSegment::kFreq).total_num_tokens(), 2u);
  seg.finish();
  auto reader = seg.reader(MiniSegment::kFreq);
  EXPECT_EQ(read_all(*reader, key_of(longest), Freq).size(), 1u);
  EXPECT_TRUE(read_all(*reader, key_of(too_long), Freq).empty());
  EXPECT_EQ(reader->terms().num_terms(), 2u);
}

// A JSON key carries the path id and type code too: a token that would push
// it past the term map's 65,535-byte keys is dropped like an over-long one.
TEST(PostingsWriter, LongJsonTokens) {
  MiniSegment seg;
  // The 10 bytes are the 5-byte header, 4 of path id and 1 of type code, so a text of 65,525 bytes
  // makes a key of exactly 65,535.
  const std::size_t fits = 65'535 - 10;
  seg.add_json_text(0, "p", {{std::string(fits, 'a'), 0}, {std::string(fits + 1, 'b'), 1}});
  EXPECT_EQ(seg.writer(MiniSegment::kJson).total_num_tokens(), 1u);
}

TEST(PostingsWriter, IndexSortingRemapsDocuments) {
  MiniSegment seg;
  seg.add_text(0, MiniSegment::kPos, {{"t", 1}, {"t", 4}});
  seg.add_text(1, MiniSegment::kPos, {{"t", 7}});
  seg.add_u64(0, MiniSegment::kNum, 42);
  seg.add_u64(1, MiniSegment::kNum, 42);
  // Old 0 -> new 5, old 1 -> new 2.
  std::vector<std::uint32_t> new_to_old{2, 3, 1, 4, 6, 0, 5};
  const auto mapping = DocIdMapping::from_new_to_old(new_to_old);
  // The new ids reverse the two documents, and cursors need ascending ids: old 1 with position 7
  // must come out first as document 2, then old 0 as 5.
  seg.finish(&mapping);
  EXPECT_EQ(read_all(*seg.reader(MiniSegment::kPos), key_of("t"), Pos),
            (std::vector<Posting>{{2, 1, {7}}, {5, 2, {1, 4}}}));
  // Dictionary keys leave out the field header, hence value_bytes here although add_u64 subscribed
  // the full serialized term.
  const schema::Term num = schema::Term::from_field_u64(MiniSegment::kNum, 42);
  EXPECT_EQ(read_all(*seg.reader(MiniSegment::kNum), num.value_bytes(), Basic),
            (std::vector<Posting>{{2, 0, {}}, {5, 0, {}}}));
}

TEST(PostingsWriter, JsonTermsByPathAndType) {
  MiniSegment seg;
  seg.add_json_u64(0, "a", 7);
  seg.add_json_text(0, "a", {{"x", 3}});
  // The literal is split because \x01b would be read as one hex escape.
  seg.add_json_text(1, "a\x01" "b", {{"x", 0}});
  seg.add_json_u64(1, "a", 7);
  seg.add_json_text(2, "c", {{"x", 0}});
  seg.finish();
  auto reader = seg.reader(MiniSegment::kJson);
  ASSERT_TRUE(reader.has_value());
  // Keys in dictionary order: path, 0x00, type code, value.
  std::vector<std::string> keys;
  auto stream = reader->terms().stream();
  while (true) {
    auto more = stream.advance();
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    keys.emplace_back(reinterpret_cast<const char*>(stream.key().data()), stream.key().size());
  }
  // The length is given because the string holds zero bytes, which would end it otherwise.
  const std::string seven("\0\0\0\0\0\0\0\x07", 8);
  // The zero byte after a path sorts a before a\x01b, and 's' before 'u' puts the text ahead of
  // the number that was added first.
  EXPECT_EQ(keys, (std::vector<std::string>{std::string("a\0s", 3) + "x", std::string("a\0u", 3) + seven,
                                            std::string("a\x01" "b\0s", 5) + "x", std::string("c\0s", 3) + "x"}));
  EXPECT_EQ(read_all(*reader, key_of(keys[0]), Pos), (std::vector<Posting>{{0, 1, {3}}}));
  // The number has no frequencies or positions, even in a position field.
  auto number = reader->read_postings(key_of(keys[1]), Pos);
  ASSERT_TRUE(number.has_value() && number->has_value());
  EXPECT_EQ((*number)->block_cursor().freq_decode_mode(), FreqDecodeMode::None);
  EXPECT_FALSE((*number)->has_positions());
  EXPECT_EQ(read_all(*reader, key_of(keys[1]), Pos), (std::vector<Posting>{{0, 1, {}}, {1, 1, {}}}));
  EXPECT_EQ(seg.writer(MiniSegment::kJson).total_num_tokens(), 5u);
}

// Random documents over a small vocabulary against a model of what each
// term's postings must be; enough documents for full blocks.
TEST(PostingsWriter, MatchesModel) {
  std::mt19937 rng(21);
  MiniSegment seg;
  std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> model;
  // Long words around 48 and 52 bytes take the writer's path for keys that
  // do not fit its lookahead window (or just fit it); documents run longer
  // than that window, and words repeat within it, new and known ones.
  const std::vector<std::string> vocab{"a", "b", std::string(51, 'x'), "d", std::string(52, 'y'),
                                       "f", std::string(47, 'v'), "g", std::string(48, 'w'),
                                       std::string(300, 'z')};
  for (DocId doc = 0; doc < 700; doc += 1 + rng() % 3) {
    std::vector<Tok> toks;
    const std::size_t n = 1 + rng() % 40;
    // The lower of two uniform picks favours the front: of 10 words the first has a chance of 19
    // in 100, the last 1 in 100.
    for (std::size_t i = 0; i < n; ++i) {
      // Rare words for the later entries.
      const std::string& w = vocab[std::min<std::size_t>(rng() % vocab.size(), rng() % vocab.size())];
      toks.push_back({w, i});
      model[w][doc].push_back(static_cast<std::uint32_t>(i));
    }
    // Both fields get the same tokens, so one model serves both: the positions themselves, and
    // their number as the frequency.
    seg.add_text(doc, MiniSegment::kPos, toks);
    seg.add_text(doc, MiniSegment::kFreq, toks);
  }
  seg.finish();
  auto pos_reader = seg.reader(MiniSegment::kPos);
  auto freq_reader = seg.reader(MiniSegment::kFreq);
  for (const auto& [term, docs] : model) {
    std::vector<Posting> want, want_freq;
    for (const auto& [doc, positions] : docs) {
      want.push_back({doc, static_cast<std::uint32_t>(positions.size()), positions});
      want_freq.push_back({doc, static_cast<std::uint32_t>(positions.size()), {}});
    }
    EXPECT_EQ(read_all(*pos_reader, key_of(term), Pos), want) << term;
    EXPECT_EQ(read_all(*freq_reader, key_of(term), Freq), want_freq) << term;
  }
}

}  // namespace
}  // namespace sorbix::postings
