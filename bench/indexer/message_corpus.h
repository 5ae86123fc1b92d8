#pragma once
// The messages of a log folder made by the corpus generator (every *.jsonl
// file below it, in name order), parsed into the conversation schema's
// documents once per process, before any timing.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "sorbix/schema/document.h"
#include "threadseek/shared/conversation_index.h"
#include "threadseek/shared/parsers.h"

namespace bench {

struct MessageCorpus {
  std::vector<sorbix::schema::Document> docs;
  std::uint64_t content_bytes = 0;
};

// Empty when the variable is unset.
inline MessageCorpus load_message_corpus(const char* env_var) {
  MessageCorpus out;
  const char* dir = std::getenv(env_var);
  if (dir == nullptr) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  const threadseek::IndexFields fields;
  for (const auto& path : files) {
    auto messages = threadseek::parse_conversation_file(false, path);
    if (!messages) continue;
    for (const auto& m : *messages) {
      out.content_bytes += m.content.size();
      out.docs.push_back(threadseek::message_document(fields, m, path.string()));
    }
  }
  return out;
}

}  // namespace bench
