#pragma once
// The check "index status" runs over the index files: every file of every
// committed segment read whole and compared with the checksum its footer
// recorded when it was written. Searches never read whole files, so this
// is where damage a search would only meet in passing (or never, as a
// changed letter in a stored message) is named.

#include <filesystem>
#include <string>

namespace threadseek {

// The report's lines, each ending with a line feed: "Index Check: OK", or
// the count of damaged files followed by one line per file with its error,
// or why the index could not be opened (both name the fix), or that there
// is no index yet.
std::string index_check_report(const std::filesystem::path& cache_folder);

}  // namespace threadseek
