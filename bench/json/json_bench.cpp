// Throughput of the JSON module on conversation log lines.
//
// Corpus: the benchmark log folder (bench/corpus.h, THREADSEEK_BENCH_CORPUS;
// every *.jsonl file below it is read); without it the benchmarks skip.
//
//   scripts/bench.sh, or
//   THREADSEEK_BENCH_CORPUS=/tmp/threadseek-bench-corpus build/release/bench/json/json_bench
//
// Figures are bytes of line text per second, one core.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/corpus.h"
#include "sorbix/json/json.h"

#if defined(SORBIX_BENCH_SIMDJSON)
#include <simdjson.h>
#endif
#if defined(SORBIX_BENCH_NLOHMANN)
#include <nlohmann/json.hpp>
#endif

namespace json = sorbix::json;

namespace {

// The lines are views into text, so text must not be changed or moved once they are cut. The byte
// count covers line contents only, without line ends, empty lines or the padding, and is the size
// of one pass in the throughput figures.
struct Corpus {
  std::string text;  // every file, followed by padding for readers that over-read
  std::vector<std::string_view> lines;
  std::size_t bytes = 0;
};

// Loads on the first call and keeps the result, a null one included, for the rest of the process.
// The object is never deleted, so the views stay valid until exit.
const Corpus* corpus() {
  static const Corpus* loaded = [] () -> const Corpus* {
    const auto files = threadseek::bench::corpus_files();
    if (files.empty()) return nullptr;
    auto* c = new Corpus;
    for (const auto& f : files) {
      c->text += threadseek::bench::read_file(f);
      // Without this newline, the last line of one file would run into the first line of the next.
      // The empty check guards back() while nothing has been read yet.
      if (!c->text.empty() && c->text.back() != '\n') c->text.push_back('\n');
    }
    // The length is taken before the padding goes in, so the 128 spaces are not cut as a line. The
    // append may reallocate the buffer, which is why the views are made only after it.
    std::size_t content = c->text.size();
    c->text.append(128, ' ');
    std::string_view all(c->text.data(), content);
    while (!all.empty()) {
      std::size_t nl = all.find('\n');
      // For "ab\r\n" the newline is at 3, the piece is "ab\r", and dropping the carriage return
      // leaves 2 bytes to count; 4 bytes are then removed from the front. With no newline left,
      // substr takes the whole rest.
      std::string_view line = all.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) {
        c->lines.push_back(line);
        c->bytes += line.size();
      }
      all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    }
    return c;
  }();
  return loaded;
}

// Called ahead of the timing loop, so the first load is not measured. After a true result the
// benchmarks dereference corpus() without another check.
bool need_corpus(benchmark::State& state) {
  if (corpus()) return true;
  state.SkipWithError(threadseek::bench::corpus_missing());
  return false;
}

// What the log reader takes from one line.
struct LineKeys {
  // These views own no text; each LineKeys is used up before the same Document parses its next
  // line.
  std::optional<std::string_view> type, uuid, parent_uuid, timestamp, session_id, cwd, agent_id, summary;
  std::optional<bool> is_sidechain;
  std::optional<json::Node> message;
  std::optional<std::string_view> model, role;
  std::optional<json::Node> content;
  std::size_t text_bytes = 0;  // bytes of text blocks seen, so nothing is optimised away
};

// Fails when the root is not an object or either record cannot be read. Text sizes are added to
// what k already holds, so the caller passes a fresh LineKeys for each line.
json::Status extract(json::Node root, LineKeys& k) {
  if (!root.is_object()) return std::unexpected(json::invalid_type(root, "struct RawJsonlMessage"));
  auto status = json::NodeRecord("RawJsonlMessage")
                    .optional("type", k.type)
                    .optional("uuid", k.uuid)
                    .optional("parentUuid", k.parent_uuid)
                    .optional("timestamp", k.timestamp)
                    .optional("sessionId", k.session_id)
                    .optional("cwd", k.cwd)
                    .optional("message", k.message)
                    .optional("isSidechain", k.is_sidechain)
                    .optional("agentId", k.agent_id)
                    .optional("summary", k.summary)
                    .read(root);
  if (!status) return status;
  // A message that is not an object is no error: role, model and content just stay unset.
  if (k.message && k.message->is_object()) {
    status = json::NodeRecord("RawMessage")
                 .optional("role", k.role)
                 .optional("model", k.model)
                 .optional("content", k.content)
                 .read(*k.message);
    if (!status) return status;
  }
  // Content is either one string or a list of blocks. A block {"type":"text","text":"abc"}
  // followed by {"type":"thinking","thinking":"de"} adds 3 + 2 = 5, as the "type" values are not
  // counted.
  if (k.content) {
    if (auto s = k.content->as_string()) {
      k.text_bytes += s->size();
    } else {
      for (json::Node block : k.content->items()) {
        for (json::NodeMember m : block.members()) {
          if (m.key() == "text" || m.key() == "thinking") {
            if (auto t = m.value.as_string()) k.text_bytes += t->size();
          }
        }
      }
    }
  }
  return {};
}

void BM_DocumentParse(benchmark::State& state) {
  if (!need_corpus(state)) return;
  json::Document doc;
  std::size_t failures = 0;
  for (auto _ : state) {
    for (std::string_view line : corpus()->lines) {
      auto root = doc.parse(line);
      if (!root) ++failures;
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus()->bytes));
  // Failures add up over all passes, so the division gives the count for one pass: 3 bad lines
  // over 10 passes is 30 / 10 = 3.
  state.counters["invalid_lines"] = static_cast<double>(failures) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DocumentParse)->Unit(benchmark::kMillisecond);

void BM_DocumentParseExtract(benchmark::State& state) {
  if (!need_corpus(state)) return;
  json::Document doc;
  std::size_t text = 0;
  for (auto _ : state) {
    for (std::string_view line : corpus()->lines) {
      auto root = doc.parse(line);
      // Lines that fail here or in extract add no text, yet their bytes still count towards the
      // throughput.
      if (!root) continue;
      LineKeys keys;
      if (extract(*root, keys)) text += keys.text_bytes;
    }
  }
  benchmark::DoNotOptimize(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus()->bytes));
}
BENCHMARK(BM_DocumentParseExtract)->Unit(benchmark::kMillisecond);

// Each result is destroyed before the next line is parsed, so the time includes freeing the value
// as well as building it.
void BM_ValueParse(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) {
    for (std::string_view line : corpus()->lines) {
      auto v = json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus()->bytes));
}
BENCHMARK(BM_ValueParse)->Unit(benchmark::kMillisecond);

// Parsing happens before the loop, so only writing is timed. The rate is based on the length of
// the source lines, not of the output, and lines that do not parse are left out of both.
void BM_WriteCompact(benchmark::State& state) {
  if (!need_corpus(state)) return;
  std::vector<json::Value> values;
  std::size_t bytes = 0;
  for (std::string_view line : corpus()->lines) {
    if (auto v = json::parse(line)) {
      values.push_back(std::move(*v));
      bytes += line.size();
    }
    if (values.size() == 20000) break;
  }
  std::string out;
  for (auto _ : state) {
    for (const json::Value& v : values) {
      out.clear();
      json::write(v, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

#if defined(SORBIX_BENCH_SIMDJSON)
// The false argument tells simdjson not to copy the input for padding, so it may read past the end
// of a line; the spaces after the last line keep that inside the buffer.
void BM_SimdjsonDomParse(benchmark::State& state) {
  if (!need_corpus(state)) return;
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (std::string_view line : corpus()->lines) {
      // Lines sit in one buffer followed by padding, so no copy is needed.
      auto doc = parser.parse(line.data(), line.size(), false);
      benchmark::DoNotOptimize(doc.error());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus()->bytes));
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

// Reads the same keys as extract, but a missing or wrongly typed field is passed over instead of
// failing the line. The sizes of the key strings are added too, so the total differs from the one
// extract gives.
void BM_SimdjsonDomParseExtract(benchmark::State& state) {
  if (!need_corpus(state)) return;
  simdjson::dom::parser parser;
  std::size_t text = 0;
  for (auto _ : state) {
    for (std::string_view line : corpus()->lines) {
      simdjson::dom::element root;
      // In simdjson, get returns an error code that is zero on success: a bare condition here
      // means failure, and a negated one means the value was read.
      if (parser.parse(line.data(), line.size(), false).get(root)) continue;
      simdjson::dom::object obj;
      if (root.get(obj)) continue;
      std::string_view sv;
      for (const char* key : {"type", "uuid", "parentUuid", "timestamp", "sessionId", "cwd", "agentId", "summary"}) {
        if (!obj[key].get(sv)) text += sv.size();
      }
      bool side = false;
      if (!obj["isSidechain"].get(side)) text += side;
      simdjson::dom::object msg;
      if (obj["message"].get(msg)) continue;
      if (!msg["model"].get(sv)) text += sv.size();
      if (!msg["role"].get(sv)) text += sv.size();
      simdjson::dom::element content;
      if (msg["content"].get(content)) continue;
      if (!content.get(sv)) {
        text += sv.size();
      } else if (simdjson::dom::array blocks; !content.get(blocks)) {
        for (simdjson::dom::element block : blocks) {
          simdjson::dom::object b;
          if (block.get(b)) continue;
          if (!b["text"].get(sv)) text += sv.size();
          if (!b["thinking"].get(sv)) text += sv.size();
        }
      }
    }
  }
  benchmark::DoNotOptimize(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus()->bytes));
}
BENCHMARK(BM_SimdjsonDomParseExtract)->Unit(benchmark::kMillisecond);
#endif

#if defined(SORBIX_BENCH_NLOHMANN)
void BM_NlohmannParse(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) {
    for (std::string_view line : corpus()->lines) {
      // With exceptions switched off, an invalid line yields a discarded value and the loop
      // carries on.
      auto j = nlohmann::json::parse(line, nullptr, false);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus()->bytes));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
