// The user query grammar on a typical query and on 100 KiB texts of the
// shapes that make a backtracking parser slow: long runs of words, tab
// separated words (every one a candidate field name), unclosed quotes and
// groups, nesting far past the depth bound.

#include <benchmark/benchmark.h>

#include <string>

#include "sorbix/query_grammar/query_grammar.h"

namespace {

using sorbix::query_grammar::parse_user_query;

constexpr std::size_t kBig = 100 * 1024;

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto result = parse_user_query(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TenTermQuery(benchmark::State& state) {
  run(state, "title:rust \"error handling\" async AND tokio -panic date:[2024-01-01 TO 2024-12-31] "
             "lifetimes borrow OR checker");
}
BENCHMARK(BM_TenTermQuery);

void BM_Big_Words(benchmark::State& state) { run(state, repeat_to("lorem ipsum dolor sit amet ", kBig)); }
BENCHMARK(BM_Big_Words);

void BM_Big_Operators(benchmark::State& state) { run(state, repeat_to("a AND b OR -c ", kBig) + "d"); }
BENCHMARK(BM_Big_Operators);

void BM_Big_TabWordsNoColon(benchmark::State& state) { run(state, repeat_to("word\t", kBig) + "end"); }
BENCHMARK(BM_Big_TabWordsNoColon);

void BM_Big_UnclosedQuote(benchmark::State& state) { run(state, "\"" + repeat_to("a b ", kBig)); }
BENCHMARK(BM_Big_UnclosedQuote);

void BM_Big_NestedPastBound(benchmark::State& state) { run(state, repeat_to("(a ", kBig)); }
BENCHMARK(BM_Big_NestedPastBound);

void BM_Big_NotChain(benchmark::State& state) { run(state, repeat_to("NOT ", kBig) + "a"); }
BENCHMARK(BM_Big_NotChain);

void BM_Big_UnclosedGroups(benchmark::State& state) { run(state, repeat_to("(a b) x:(c d ", kBig)); }
BENCHMARK(BM_Big_UnclosedGroups);

void BM_Big_Ranges(benchmark::State& state) { run(state, repeat_to("n:[1 TO 5} d:>=2024-01-01 ", kBig)); }
BENCHMARK(BM_Big_Ranges);

}  // namespace

BENCHMARK_MAIN();
