// Tokenizer throughput over message texts of an assistant-log corpus.
//
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/tokenizer/tokenizer_bench
// (the benchmark log folder of bench/corpus.h)
//
// The texts are the JSON string values of the keys "text", "thinking" and
// "content" found by a plain scan of every *.jsonl file under the folder.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "sorbix/common/unicode.h"
#include "sorbix/tokenizer/tokenizer_manager.h"
#include "tokenizer/tokenizers.h"

namespace {

using namespace sorbix::tokenizer;

// Returns 0 to 15, or -1 for a character that is no hex digit; 'b' gives 98 - 97 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the JSON string starting after its opening quote at `pos`; returns
// false on malformed input.
bool decode_json_string(const std::string& s, std::size_t& pos, std::string& out) {
  // Clearing first lets the caller reuse one buffer for many strings.
  out.clear();
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      // Bytes outside escapes are copied as they are, so UTF-8 text passes through undecoded.
      out.push_back(c);
      continue;
    }
    if (pos >= s.size()) return false;
    const char e = s[pos++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        if (pos + 4 > s.size()) return false;
        char32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(s[pos + i]);
          if (h < 0) return false;
          // Shifts in one hex digit at a time: 00e9 runs through 0, 0, 14 and 14 * 16 + 9 = 233,
          // which is U+00E9.
          cp = cp * 16 + static_cast<char32_t>(h);
        }
        pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 6 <= s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
          char32_t lo = 0;
          for (int i = 0; i < 4; ++i) lo = lo * 16 + static_cast<char32_t>(hex_value(s[pos + 2 + i]));
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Joins the ten low bits of each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. If the second escape is not a low surrogate, pos stays in front of it and
            // the main loop decodes it by itself.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            pos += 6;
          }
        }
        sorbix::unicode::append_utf8(cp, out);
        break;
      }
      // Covers the escapes that stand for themselves, such as the quote, the backslash and the
      // slash.
      default: out.push_back(e); break;
    }
  }
  // The input ended before a closing quote.
  return false;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const auto& path : threadseek::bench::corpus_files()) {
      const std::string data = threadseek::bench::read_file(path);
      std::string value;
      // Each file is scanned once per key, so its texts are grouped by key and not in file order.
      // The needles match only keys followed by a colon, one space and a quote.
      for (const char* key : {"\"text\": \"", "\"thinking\": \"", "\"content\": \""}) {
        const std::string needle(key);
        std::size_t pos = 0;
        while ((pos = data.find(needle, pos)) != std::string::npos) {
          // Steps past the needle to the first character of the value, where the decoder expects
          // to start.
          pos += needle.size();
          // The decoder moves pos past what it has read, so the next search resumes after this
          // value. value is copied because it is refilled for the next match.
          if (decode_json_string(data, pos, value) && !value.empty()) out.push_back(value);
        }
      }
    }
    return out;
  }();
  return texts;
}

// Walks all texts on every call, so the benchmarks call it after their timed loops.
std::size_t corpus_bytes() {
  std::size_t total = 0;
  for (const auto& t : corpus()) total += t.size();
  return total;
}

// On false the benchmark is already marked as skipped, and the caller must return without entering
// its timed loop.
bool require_corpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError(threadseek::bench::corpus_missing());
    return false;
  }
  return true;
}

// The analyzer is a compile-time type here, so its calls can be inlined; BM_Boxed reaches its
// analyzer and streams through pointers instead.
template <class Analyzer>
void BM_Direct(benchmark::State& state) {
  if (!require_corpus(state)) return;
  Analyzer analyzer;
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& text : corpus()) {
      auto stream = analyzer.token_stream(text);
      while (stream.advance()) ++tokens;
    }
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  // tokens adds up over all iterations, and kIsRate divides it by the elapsed time.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_Boxed(benchmark::State& state, const char* name) {
  if (!require_corpus(state)) return;
  // The lookup by name happens once, before the loop, and is not part of the figure.
  auto analyzer = TokenizerManager::make_default().get(name);
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& text : corpus()) {
      auto stream = analyzer->token_stream(text);
      while (stream->advance()) ++tokens;
    }
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(BM_Direct, DefaultAnalyzer)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Direct, WhitespaceTokenizer)->Unit(benchmark::kMillisecond);
// The last argument is the name that BM_Boxed looks up; the one before it only labels the
// benchmark.
BENCHMARK_CAPTURE(BM_Boxed, default, "default")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Boxed, en_stem, "en_stem")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Boxed, whitespace, "whitespace")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
