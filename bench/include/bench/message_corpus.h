#pragma once
// The messages of the benchmark log folder (corpus.h: every *.jsonl file
// below it, in name order), parsed into the conversation schema's documents
// once per process, before any timing.

#include <cstdint>
#include <vector>

#include "bench/corpus.h"
#include "sorbix/schema/document.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/logs/log_reader.h"

namespace threadseek::bench {

struct MessageCorpus {
  std::vector<sorbix::schema::Document> docs;
  std::uint64_t content_bytes = 0;
};

// Empty when the folder holds no log file.
inline MessageCorpus load_message_corpus() {
  MessageCorpus out;
  const threadseek::IndexFields fields;
  for (const auto& path : corpus_files()) {
    auto messages = threadseek::parse_conversation_file(false, path);
    if (!messages) continue;
    for (const auto& m : *messages) {
      out.content_bytes += m.content.size();
      out.docs.push_back(threadseek::message_document(fields, m, path.string()));
    }
  }
  return out;
}

}  // namespace threadseek::bench
