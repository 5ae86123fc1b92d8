#pragma once
// The check "index status" runs over the index files: meta.json decoded and
// its schema compared with the program's, every file of every committed
// segment read whole and compared with the checksum its footer recorded
// when it was written, and each segment opened with its document counts
// checked against meta.json. Searches never read whole files, so this is
// where damage a search would only meet in passing (or never, as a changed
// letter in a stored message) is named.

#include <filesystem>
#include <string>

namespace threadseek {

struct IndexCheckReport {
  // The report's lines, each ending with a line feed: "Index Check: OK", or
  // the count of damaged files followed by one line per file with its
  // error, or a schema that is not the program's, or why the index could
  // not be opened (each names the fix), or that there is no index yet.
  std::string text;
  // True when the text names what is wrong with the index and the fix (it
  // cannot be opened or read, its schema is not the program's, or files are
  // damaged): nothing more needs saying about its damage.
  bool names_damage = false;
};

IndexCheckReport index_check_report(const std::filesystem::path& cache_folder);

}  // namespace threadseek
