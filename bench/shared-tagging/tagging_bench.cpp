// Throughput of tag_message over message texts of a generated log folder.
//
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/shared-tagging/shared_tagging_bench
// (the benchmark log folder of bench/corpus.h)
//
// The texts are the JSON string values of "text", "thinking", "content" and
// "summary" keys, found by a plain scan of the .jsonl files. Two sets are
// timed: every text made pure ASCII, and the same with 40% of the texts
// given non-ASCII words at a few places.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "threadseek/logs/tagging.h"

namespace {

// Picks the shortest UTF-8 form by range. For U+00E9, c >> 6 is 3 and the low six bits are 0x29,
// which gives the bytes C3 A9. The four-byte branch takes everything from 0x10000 up and does no
// upper check, so a caller must not pass more than 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the JSON string starting after its opening quote at line[i];
// leaves i after the closing quote.
std::string json_string(const std::string& line, std::size_t& i) {
  std::string out;
  // An escaped quote does not end the string, because the escape branch below consumes the
  // character after the backslash before this test sees it.
  while (i < line.size() && line[i] != '"') {
    char c = line[i++];
    if (c != '\\' || i >= line.size()) {
      out += c;
      continue;
    }
    c = line[i++];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // Reads four hex digits at i and moves i past them only on success. After a failure i
        // still points at the digits, so the main loop copies them as ordinary text.
        auto read4 = [&](std::uint32_t& v) {
          if (i + 4 > line.size()) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(line[i + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          i += 4;
          return true;
        };
        std::uint32_t v = 0;
        if (!read4(v)) break;
        if (v >= 0xD800 && v < 0xDC00 && line.compare(i, 2, "\\u") == 0) {
          i += 2;
          std::uint32_t low = 0;
          if (read4(low) && low >= 0xDC00 && low < 0xE000) v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, v);
        break;
      }
      default: out += c;
    }
  }
  // Steps over the closing quote. On a line that ends without one, i becomes line.size() + 1, and
  // the caller's next find from there returns npos and ends its loop.
  ++i;
  return out;
}

std::vector<std::string> load_texts() {
  std::vector<std::string> texts;
  // Each key includes the colon, one space and the opening quote, so only string values in exactly
  // that spacing match. A "content" holding an array is passed over, though the "text" values
  // inside it are found by their own key.
  const std::string keys[] = {"\"text\": \"", "\"thinking\": \"", "\"content\": \"", "\"summary\": \""};
  for (const auto& path : threadseek::bench::corpus_files()) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      for (const std::string& key : keys) {
        // The search resumes where json_string stopped, so the body of a decoded string is not
        // scanned again for the same key. Each key makes its own pass over the line, so the texts
        // come out grouped by key within a line.
        for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key, at)) {
          at += key.size();
          std::string text = json_string(line, at);
          if (!text.empty()) texts.push_back(std::move(text));
        }
      }
    }
  }
  return texts;
}

struct Corpus {
  std::vector<std::string> ascii;
  std::vector<std::string> mixed;  // 40% with non-ASCII splices
  std::size_t ascii_bytes = 0;
  std::size_t mixed_bytes = 0;
  bool loaded = false;
};

// The sets are built once, on the first call, and shared by the benchmarks. run makes that call
// before its timing loop, so reading and decoding the logs is not part of the figures.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus result;
    for (std::string& text : load_texts()) {
      std::string ascii;
      for (char ch : text) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
        // would pass the test.
        if (static_cast<unsigned char>(ch) < 0x80) ascii += ch;
      }
      // A text with no ASCII at all ends up empty here and is left out of both sets.
      if (!ascii.empty()) result.ascii.push_back(std::move(ascii));
    }
    const char* splices[] = {"中文", "é", " naïve ", "\u00A0", "。", "Überprüfung ", "\u3000", "ß", "данные ", "😀"};
    // The fixed seed repeats the same splices from run to run of one build, so its figures can be
    // compared.
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < result.ascii.size(); ++i) {
      std::string text = result.ascii[i];
      // Indexes 0 and 1 of each five are spliced (0, 1, 5, 6, 10 and so on), which is the 40%. The
      // others are copied unchanged, so both sets hold the same number of texts in the same order.
      if (i % 5 < 2) {
        // The + 1 lets a splice land after the last byte as well. text.size() is read again for
        // each of the three inserts, so the range grows with the text.
        for (int k = 0; k < 3; ++k) text.insert(rng() % (text.size() + 1), splices[rng() % std::size(splices)]);
      }
      result.mixed.push_back(std::move(text));
    }
    // The splices make the mixed set larger, so each set needs its own byte total for its rate to
    // be right.
    for (const auto& t : result.ascii) result.ascii_bytes += t.size();
    for (const auto& t : result.mixed) result.mixed_bytes += t.size();
    result.loaded = true;
    return result;
  }();
  return c;
}

void run(benchmark::State& state, threadseek::TaggingMatcher matcher, bool mixed) {
  const Corpus& c = corpus();
  if (!c.loaded) {
    state.SkipWithError(threadseek::bench::corpus_missing());
    return;
  }
  if (!threadseek::tagging_matcher_available(matcher)) {
    state.SkipWithError("matcher not available on this build or processor");
    return;
  }
  const auto& texts = mixed ? c.mixed : c.ascii;
  // Summing the tag counts and handing the sum to DoNotOptimize keeps the tagging results in use,
  // so the compiler cannot drop the work.
  std::size_t tags = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const threadseek::MessageMetadata m = threadseek::tag_message_with(matcher, text);
      tags += m.technologies.size() + m.tools_mentioned.size() + m.code_languages.size();
    }
  }
  benchmark::DoNotOptimize(tags);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mixed ? c.mixed_bytes : c.ascii_bytes)));
  state.counters["messages"] = static_cast<double>(texts.size());
}

using M = threadseek::TaggingMatcher;
BENCHMARK_CAPTURE(run, scan_then_confirm_ascii, M::scan_then_confirm, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, scan_then_confirm_40pct_non_ascii, M::scan_then_confirm, true)->Unit(benchmark::kMillisecond);
// Iterations(1) replaces the library's own choice of iteration count, so this figure comes from a
// single pass over the set.
BENCHMARK_CAPTURE(run, patterns_only_ascii, M::patterns_only, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(run, patterns_only_40pct_non_ascii, M::patterns_only, true)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
