#pragma once
// Test helpers: a stand-in conversation index that records its calls, a
// temporary HOME, and running the server loop over files.

#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "threadseek/mcp/server.h"
#include "threadseek/testing/environment.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek::mcp::testing {

using threadseek::testing::read_file;

inline std::string golden(const char* name) {
  return read_file(std::filesystem::path(THREADSEEK_TEST_DATA_DIR) / name);
}

// A fresh HOME for one test, so discovery finds no logs and the lock file
// lands in a private cache folder; terminal links off.
class TempHome : public threadseek::testing::TempHome {
 private:
  threadseek::testing::ScopedEnv links_{"HYPERLINKS", "0"};
};

inline SearchHit hit(std::string uuid, std::string session, std::string content, std::int64_t secs = 1714521600) {
  SearchHit h;
  h.uuid = std::move(uuid);
  h.session_id = std::move(session);
  h.content = std::move(content);
  h.project = "proj";
  h.project_path = "/home/u/proj";
  h.timestamp = *sorbix::DateTime::from_timestamp_secs(secs);
  h.message_type = MessageType::User;
  return h;
}

// Records what the tools ask and answers from canned values.
class FakeConversations final : public Conversations {
 public:
  // Canned answers.
  std::vector<SearchResult> search_results;
  std::vector<SearchHit> session_hits;
  std::vector<SearchHit> id_hits;
  StaleCounts stale{};
  std::optional<std::filesystem::path> newest;  // the newest log
  StaleCounts reindex_counts{};
  LoadedSession loaded;
  std::optional<std::string> failure;  // every fallible call fails with this

  // What was asked.
  std::vector<SearchOptions> searches;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  std::vector<std::vector<std::string>> id_requests;
  std::vector<std::string> session_requests;
  std::vector<bool> reindexes;

  Result<std::vector<SearchResult>> search_with_context(SearchOptions options, std::uint64_t before,
                                                        std::uint64_t after) override {
    if (failure) return fail(*failure);
    // A filtered search gives what its filter keeps, as the searcher does.
    const ResultFilter* filter = options.filter;
    searches.push_back(std::move(options));
    windows.emplace_back(before, after);
    if (filter) return filter_search_results(search_results, *filter);
    return search_results;
  }
  Result<std::vector<SearchHit>> session_messages(std::string_view id) override {
    if (failure) return fail(*failure);
    session_requests.emplace_back(id);
    return session_hits;
  }
  Result<std::vector<SearchHit>> messages_by_ids(std::span<const std::string> ids) override {
    if (failure) return fail(*failure);
    id_requests.emplace_back(ids.begin(), ids.end());
    return id_hits;
  }
  Result<Staleness> staleness() override {
    if (failure) return fail(*failure);
    return Staleness{newest, stale};
  }
  Result<StaleCounts> reindex(bool full) override {
    if (failure) return fail(*failure);
    reindexes.push_back(full);
    return reindex_counts;
  }
  Result<std::shared_ptr<const LoadedSession>> load_session_messages(std::string_view id) override {
    if (failure) return fail(*failure);
    session_requests.emplace_back(id);
    return std::make_shared<const LoadedSession>(loaded);
  }
};

// Runs the loop over `input`; the written output and the loop's outcome.
struct Served {
  std::string output;
  Result<void> outcome;
};

inline Served serve_text(McpServer& server, std::string_view input) {
  FILE* in = ::tmpfile();
  FILE* out = ::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  Served served{{}, server.serve(::fileno(in), ::fileno(out))};
  std::rewind(out);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, out)) > 0) served.output.append(buffer, got);
  std::fclose(in);
  std::fclose(out);
  return served;
}

}  // namespace threadseek::mcp::testing
