// Footer check and file open cost, buffered writing, the LZ4 round trip
// of document-store blocks, and the data syncs of a small commit point.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "directory/deferred_syncs.h"
#include "directory/mmap_directory.h"
#include "sorbix/directory/footer.h"
#include "sorbix/directory/managed_directory.h"
#include "sorbix/store/compressor.h"

namespace {

using namespace sorbix;
using namespace sorbix::directory;

// Times storage operations one at a time, on inputs made from fixed seeds or fill bytes so that
// repeated runs see the same data. Setup stays out of the figures: it runs ahead of the timed loop
// or, for the commit syncs, inside it with the timer paused. The sink below accepts every write
// and stores nothing, so the small-write benchmark measures the writer in front of it and no disk.
// The benchmarks that touch real files work in a folder that they remove after the loop.
struct NullSink final : TerminatingWrite {
  io::Result<std::size_t> write(std::span<const std::uint8_t> b) override { return b.size(); }
  io::Status write_all(std::span<const std::uint8_t>) override { return {}; }
  io::Status flush() override { return {}; }
  io::Status terminate_ref() override { return {}; }
};

// Text shaped like stored conversation messages: words, punctuation, code.
std::vector<std::uint8_t> doc_like_text(std::size_t n, unsigned seed) {
  static const char* kWords[] = {"the",   "index", "search", "error",  "function", "return", "const", "session",
                                 "query", "file",  "cargo",  "std::", "{",        "}",      "=>",    "let",
                                 "async", "await", "tool",   "result", "message",  "user",   "json",  "\n"};
  // The standard fixes the output of mt19937 for a given seed, and plain remainders avoid
  // library-specific distributions, so a seed yields the same text everywhere.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  // The last round may overshoot n by at most 13 bytes: it starts at n - 1 or less and adds a word
  // of up to 8, a space and up to 5 digits. The spare 16 thus rule out a reallocation.
  out.reserve(n + 16);
  while (out.size() < n) {
    const std::string_view w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(' ');
    // About one round in seven adds a number with no space after it, so it runs into the next
    // word, as in "the 4821index".
    if (rng() % 7 == 0) {
      const std::string num = std::to_string(rng() % 100000);
      out.insert(out.end(), num.begin(), num.end());
    }
  }
  // Cuts the overshoot, perhaps in mid-word, so that callers get exactly n bytes.
  out.resize(n);
  return out;
}

void BM_FooterExtract(benchmark::State& state) {
  std::vector<std::uint8_t> file;
  {
    WritePtr w(std::make_unique<FooterProxy>(std::make_unique<VecTerminatingWrite>(file)));
    (void)w.write_all(std::vector<std::uint8_t>(1 << 20, 3));
    (void)std::move(w).terminate();
  }
  const FileSlice slice = FileSlice::from_vec(file);
  for (auto _ : state) {
    auto r = Footer::extract(slice);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FooterExtract);

// Open of a footed file through the managed directory while another reader
// holds it: a map-cache hit, the footer check and the format check.
void BM_ManagedOpenRead(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorbix-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  // Taken only after mkdtemp, which replaces the X's in tmpl in place.
  const std::filesystem::path root = tmpl;
  {
    auto mmap = MmapDirectory::open(root);
    auto managed = ManagedDirectory::wrap(mmap->box_clone());
    auto w = managed->open_write("seg.idx");
    (void)w->write_all(std::vector<std::uint8_t>(1 << 20, 1));
    (void)std::move(*w).terminate();
    // Must outlive the loop: r is destroyed at the end of each round, so without this handle no
    // reader would span two opens.
    auto held = managed->open_read("seg.idx");
    for (auto _ : state) {
      auto r = managed->open_read("seg.idx");
      benchmark::DoNotOptimize(r);
    }
  }
  // Runs after the inner scope has destroyed the handles and both directories.
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ManagedOpenRead);

void BM_WritePtrSmallWrites(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> bytes(chunk, 9);
  WritePtr w(std::make_unique<NullSink>());
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) (void)w.write_all(bytes);
  }
  // The 1024 matches the inner loop, so change both together: with chunk 4, one iteration counts
  // 4096 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1024 * chunk));
}
BENCHMARK(BM_WritePtrSmallWrites)->Arg(4)->Arg(16)->Arg(128);

void BM_Lz4Compress(benchmark::State& state) {
  const auto block = doc_like_text(static_cast<std::size_t>(state.range(0)), 1);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    (void)store::compress_block(store::Compressor::Lz4, block, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  // Input size over stored size, so 16384 bytes stored in 8192 would show 2.
  state.counters["ratio"] = static_cast<double>(block.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_Lz4Compress)->Arg(16384)->Arg(1 << 20);

void BM_Lz4Decompress(benchmark::State& state) {
  const auto block = doc_like_text(static_cast<std::size_t>(state.range(0)), 1);
  std::vector<std::uint8_t> stored, out;
  (void)store::compress_block(store::Compressor::Lz4, block, stored);
  for (auto _ : state) {
    (void)store::Decompressor::decompress_into(1, stored, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts uncompressed bytes, as the compression benchmark does, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Lz4Decompress)->Arg(16384)->Arg(1 << 20);

// The commit point of a one-document segment: its seven small files kept
// unsynced, then synced at once, on several threads (arg 1) or one after
// the other (arg 0). THREADSEEK_BENCH_SYNC_DIR names the folder (a journaled
// disk, a tmpfs); the system's temporary folder otherwise.
void BM_CommitPointSyncs(benchmark::State& state) {
  const char* dir = std::getenv("THREADSEEK_BENCH_SYNC_DIR");
  // A subfolder, because the cleanup deletes it whole and must spare the folder the variable
  // names.
  const std::filesystem::path folder =
      std::filesystem::path(dir != nullptr ? dir : std::filesystem::temp_directory_path().c_str()) / "commit-syncs";
  std::filesystem::create_directories(folder);
  constexpr int kFiles = 7;
  const std::vector<std::uint8_t> bytes = doc_like_text(300, 3);
  for (auto _ : state) {
    state.PauseTiming();
    directory::detail::DeferredSyncs deferred(state.range(0) != 0);
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "f";
      name += std::to_string(i);
      const std::filesystem::path path = folder / name;
      // Each iteration truncates and rewrites the same seven names, so every sync has new data to
      // put out.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        state.SkipWithError("cannot write the files");
        return;
      }
      (void)deferred.keep(fd, path);
    }
    state.ResumeTiming();
    if (!deferred.sync_all()) state.SkipWithError("a sync failed");
  }
  std::filesystem::remove_all(folder);
}
// Wall time, since CPU time of the calling thread would miss waits for the disk and work on other
// threads.
BENCHMARK(BM_CommitPointSyncs)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
