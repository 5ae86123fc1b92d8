// Building the Levenshtein DFA of a fuzzy term (distance 2 with
// transpositions, the largest automaton) for texts of 8 to 1024 characters.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "termdict/levenshtein_builder.h"

namespace {

using sorbix::termdict::LevenshteinAutomatonBuilder;

void BM_BuildDfa(benchmark::State& state) {
  std::mt19937 rng(1);
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text.push_back(static_cast<char>('a' + rng() % 26));
  const auto& builder = LevenshteinAutomatonBuilder::shared(2, true);
  std::uint32_t states = 0;
  for (auto _ : state) {
    auto dfa = builder.build_dfa(text);
    states = dfa.num_states();
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = states;
}
BENCHMARK(BM_BuildDfa)->Arg(8)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
