#pragma once
// The generated log folder that every benchmark over realistic logs reads.
//
// One variable names it for all benchmark programs, THREADSEEK_BENCH_CORPUS;
// unset or empty, the folder is kDefaultCorpus. scripts/bench.sh writes it
// with the corpus generator when it is missing:
//
//   python3 ../shared/tools/gen-corpus.py /tmp/threadseek-bench-corpus --mb 100 --seed 1
//
// A benchmark that finds no .jsonl file there skips with corpus_missing().

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace threadseek::bench {

inline constexpr const char* kCorpusVariable = "THREADSEEK_BENCH_CORPUS";
inline constexpr const char* kDefaultCorpus = "/tmp/threadseek-bench-corpus";

inline std::filesystem::path corpus_folder() {
  const char* value = std::getenv(kCorpusVariable);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path(kDefaultCorpus);
}

// Every *.jsonl file below the folder, sorted by path, so that every program
// reads the same files in the same order; empty when there is none (or no
// folder).
inline std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(corpus_folder(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".jsonl") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text a benchmark skips with when the folder holds no log file.
inline const char* corpus_missing() {
  static const std::string text = "no .jsonl files under " + corpus_folder().string() + ": set " +
                                  kCorpusVariable + " to a folder written by gen-corpus.py, or run scripts/bench.sh";
  return text.c_str();
}

}  // namespace threadseek::bench
