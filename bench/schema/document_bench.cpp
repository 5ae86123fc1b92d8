// Stored-document codec throughput: documents per second written into a
// reused block buffer, and read back.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "schema/binary_document.h"
#include "sorbix/schema/term.h"

namespace {

using namespace sorbix::schema;

// Times encoding documents to bytes, decoding them again, and refilling a reused term. Two
// fixtures, one of four fields and one of eighteen, each build a schema and keep the field handles
// it gave out, from which they make documents that depend only on an index. make_docs() turns
// either fixture into a batch before the timed loop starts, so the templated benchmarks measure
// the codec and not the making of documents.
TextOptions stored_text() {
  TextOptions o;
  o.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  o.stored = true;
  o.fast = FastFieldTextOptions::enabled(true);
  return o;
}

// A schema shaped like the conversation index: 13 texts, a date, a u64 and
// three bools, all stored.
struct MessageSchema {
  Schema schema;
  std::vector<Field> texts;
  // The zeros are placeholders; the constructor replaces them with the handles the builder
  // returns.
  Field timestamp{0}, sequence{0}, flag_a{0}, flag_b{0}, flag_c{0};

  MessageSchema() {
    SchemaBuilder b;
    for (int i = 0; i < 13; ++i) texts.push_back(b.add_text_field("text" + std::to_string(i), stored_text()));
    timestamp = b.add_date_field("timestamp", DateOptions{true, true, true, true, sorbix::DateTimePrecision::Seconds});
    const NumericOptions numeric{true, true, true, true, false};
    sequence = b.add_u64_field("sequence", numeric);
    flag_a = b.add_bool_field("flag_a", numeric);
    flag_b = b.add_bool_field("flag_b", numeric);
    flag_c = b.add_bool_field("flag_c", numeric);
    // build() consumes the builder, so every field has to be added before this.
    schema = std::move(b).build();
  }

  Document message(std::uint64_t i) const {
    static const char* kWords[] = {"assistant", "cargo", "build", "error", "tokio", "rust", "user", "a1b2c3d4"};
    Document doc;
    // 13 texts, the date, the u64 and three bools make 18 values.
    doc.reserve(18);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      // Neighbouring fields and documents get different words. With i = 1, field 0 starts with
      // "cargo", field 7 holds "assistant" and field 8 is back at "cargo".
      std::string text = kWords[(i + t) % 8];
      if (t == 0) text += " ran the tests and all of them passed after the fix to the parser";
      doc.add_text(texts[t], std::move(text));
    }
    // Documents lie one nanosecond apart, so a batch of 1024 falls within a single second.
    doc.add_date(timestamp, sorbix::DateTime::from_timestamp_nanos(1'700'000'000'000'000'000 + static_cast<std::int64_t>(i)));
    doc.add_u64(sequence, i);
    doc.add_bool(flag_a, i % 2 == 0);
    doc.add_bool(flag_b, false);
    doc.add_bool(flag_c, true);
    return doc;
  }
};

struct SmallSchema {
  Schema schema;
  Field title{0}, body{0}, count{0}, when{0};
  SmallSchema() {
    SchemaBuilder b;
    title = b.add_text_field("title", stored_text());
    body = b.add_text_field("body", stored_text());
    count = b.add_u64_field("count", NumericOptions{true, true, true, true, false});
    when = b.add_date_field("when", DateOptions{true, true, true, true, sorbix::DateTimePrecision::Seconds});
    schema = std::move(b).build();
  }
  Document doc(std::uint64_t i) const {
    Document d;
    d.add_text(title, "hello world");
    d.add_text(body, "a small document body of a few words");
    d.add_u64(count, i);
    d.add_date(when, sorbix::DateTime::from_timestamp_nanos(static_cast<std::int64_t>(i) * 1000));
    return d;
  }
};

template <class S>
std::vector<Document> make_docs(const S& s, std::size_t n) {
  std::vector<Document> docs;
  for (std::size_t i = 0; i < n; ++i) {
    // The branch not taken is discarded at compile time, so a fixture needs only its own maker:
    // message() for MessageSchema, doc() for any other type.
    if constexpr (std::is_same_v<S, MessageSchema>) {
      docs.push_back(s.message(i));
    } else {
      docs.push_back(s.doc(i));
    }
  }
  return docs;
}

template <class S>
void BM_Serialize(benchmark::State& state) {
  const S s;
  const auto docs = make_docs(s, 1024);
  std::vector<std::uint8_t> block;
  // Room for 1 MiB up front, and clear() keeps the capacity, so the timed loop seldom or never has
  // to grow the buffer.
  block.reserve(1 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    block.clear();
    BinaryDocumentSerializer serializer(block, s.schema);
    for (const auto& d : docs) benchmark::DoNotOptimize(serializer.serialize_doc(d));
    // Summed over all iterations, because SetBytesProcessed expects the total for the whole run.
    bytes += block.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <class S>
void BM_Deserialize(benchmark::State& state) {
  const S s;
  const auto docs = make_docs(s, 1024);
  std::vector<std::vector<std::uint8_t>> stored;
  for (const auto& d : docs) {
    // Each document gets its own buffer, so decoding is handed exactly one document's bytes.
    stored.emplace_back();
    (void)serialize_document(d, s.schema, stored.back());
  }
  for (auto _ : state) {
    for (const auto& bytes : stored) benchmark::DoNotOptimize(deserialize_document(bytes));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stored.size()));
}

void BM_TermFromText(benchmark::State& state) {
  Term term = Term::with_capacity(32);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The same term is switched from a string to a number and back, and the clear sets the new
    // field and type before each value is written. The counter gives every iteration a different
    // number.
    term.clear_with_field_and_type(Type::Str, Field(3));
    term.set_text("tokenizer");
    term.clear_with_field_and_type(Type::U64, Field(4));
    term.set_u64(++n);
    benchmark::DoNotOptimize(term.value_bytes().data());
  }
  // Two terms are filled per iteration, so the rate is per term.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2));
}

BENCHMARK_TEMPLATE(BM_Serialize, SmallSchema);
BENCHMARK_TEMPLATE(BM_Serialize, MessageSchema);
BENCHMARK_TEMPLATE(BM_Deserialize, SmallSchema);
BENCHMARK_TEMPLATE(BM_Deserialize, MessageSchema);
BENCHMARK(BM_TermFromText);

}  // namespace

BENCHMARK_MAIN();
