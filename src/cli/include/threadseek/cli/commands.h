#pragma once
// The command runner and the bodies of the commands that look after the
// index and the cache folder. Every command except "completions" and "mcp"
// passes through `run_command`, which sets up the command logging and finds
// the cache folder first; "search", "topics", "stats", "session" and
// "summary" run the start-up indexing pass before their bodies (in
// search_commands.h, stats.h and summary.h).

#include <cstdint>
#include <filesystem>

#include "threadseek/cli/cli.h"
#include "threadseek/base/error.h"

namespace threadseek::cli {

Result<void> run_command(std::uint8_t verbose, const CliCommand& command);

// "index" / "index status": the lock state and the cache totals.
Result<void> index_status_command(const std::filesystem::path& cache_folder);
// "index rebuild": everything indexed again under the exclusive index lock.
Result<void> rebuild_index(const std::filesystem::path& cache_folder);
// "index vacuum": the rebuild, when there is an index.
Result<void> vacuum_index(const std::filesystem::path& cache_folder);
// "cache info": the cache totals and the projects, newest first.
Result<void> cache_info_command(const std::filesystem::path& cache_folder);
// "cache clear": the cache folder emptied under the exclusive index lock (a
// busy lock fails: emptying the folder under a running indexer would lose
// its work), the index lock file kept.
Result<void> cache_clear_command(const std::filesystem::path& cache_folder);

}  // namespace threadseek::cli
