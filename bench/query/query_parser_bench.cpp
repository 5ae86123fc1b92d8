// The query parser over a schema shaped like the conversation index (text
// fields with the default tokenizer, a date field), default fields content,
// session_id and project: a typical ten-term query, and 100 KiB texts that
// parse or fail.

#include <benchmark/benchmark.h>

#include <string>

#include "sorbix/query/query_parser.h"
#include "sorbix/schema/schema.h"

namespace {

using namespace sorbix;

struct Setup {
  schema::Schema schema;
  std::vector<schema::Field> defaults;

  Setup() {
    schema::TextOptions text;
    text.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::WithFreqsAndPositions, true, "default"};
    text.stored = true;
    schema::SchemaBuilder b;
    const auto content = b.add_text_field("content", text);
    const auto project = b.add_text_field("project", text);
    const auto session = b.add_text_field("session_id", text);
    schema::DateOptions date;
    date.indexed = true;
    date.fast = true;
    b.add_date_field("timestamp", date);
    schema = std::move(b).build();
    defaults = {content, session, project};
  }

  query::QueryParser parser() const {
    return query::QueryParser(schema, defaults, tokenizer::TokenizerManager::make_default());
  }
};

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

void run(benchmark::State& state, const std::string& text, bool build_parser_each_time) {
  const Setup setup;
  const query::QueryParser parser = setup.parser();
  for (auto _ : state) {
    if (build_parser_each_time) {
      // The conversation index builds a fresh parser for every search.
      const query::QueryParser fresh = setup.parser();
      auto result = fresh.parse_query(text);
      benchmark::DoNotOptimize(result);
    } else {
      auto result = parser.parse_query(text);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string kTenTerms =
    "rust \"error handling\" async tokio content:lifetimes borrow checker "
    "timestamp:[2024-01-01T00:00:00Z TO 2024-12-31T23:59:59Z] panic -unwrap";

void BM_TenTermQuery(benchmark::State& state) { run(state, kTenTerms, false); }
BENCHMARK(BM_TenTermQuery);

void BM_TenTermQuery_FreshParser(benchmark::State& state) { run(state, kTenTerms, true); }
BENCHMARK(BM_TenTermQuery_FreshParser);

constexpr std::size_t kBig = 100 * 1024;

void BM_Big_Words(benchmark::State& state) { run(state, repeat_to("lorem ipsum dolor sit amet ", kBig), false); }
BENCHMARK(BM_Big_Words)->Unit(benchmark::kMillisecond);

void BM_Big_WordsThenSyntaxError(benchmark::State& state) {
  run(state, repeat_to("lorem ipsum dolor sit amet ", kBig) + "AND", false);
}
BENCHMARK(BM_Big_WordsThenSyntaxError)->Unit(benchmark::kMillisecond);

void BM_Big_OneLongPhrase(benchmark::State& state) {
  run(state, "\"" + repeat_to("lorem ipsum dolor sit amet ", kBig) + "\"", false);
}
BENCHMARK(BM_Big_OneLongPhrase)->Unit(benchmark::kMillisecond);

void BM_Big_FieldErrors(benchmark::State& state) { run(state, repeat_to("nofield:x ", kBig), false); }
BENCHMARK(BM_Big_FieldErrors)->Unit(benchmark::kMillisecond);

// Parsing cost against the size of the query, up to the largest query the
// conversation searcher accepts (64 KiB, 1,024 terms): words, one phrase, and
// words inside nested parentheses. bytes/s should stay flat as the size grows.
std::string sized_query(std::size_t words, int shape) {
  static constexpr std::string_view kWords[] = {"lorem", "ipsum", "dolor", "sit", "amet", "tokio", "borrow"};
  std::string out = shape == 1 ? "\"" : "";
  for (std::size_t w = 0; w < words; ++w) {
    if (w > 0) out += ' ';
    if (shape == 2 && w % 4 == 0) out += "(";
    out += kWords[w % std::size(kWords)];
    if (shape == 2 && w % 4 == 3) out += ")";
  }
  if (shape == 1) out += '"';
  if (shape == 2 && words % 4 != 0) out += ")";
  return out;
}

void BM_QuerySize(benchmark::State& state) {
  run(state, sized_query(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1))), false);
}
BENCHMARK(BM_QuerySize)->ArgsProduct({{16, 64, 256, 1024}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
