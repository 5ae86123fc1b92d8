/*
 * Reports the state of the index as printable text plus a flag that is true when a problem was
 * found. The checks go from the presence of meta.json through opening and schema to the files
 * themselves, and the first one that fails ends the report.
 */
#include "threadseek/index/index_check.h"

#include <fmt/format.h>

#include "sorbix/index/index.h"
#include "threadseek/index/conversation_index.h"

namespace threadseek {

namespace {
constexpr std::string_view kFix = "run `threadseek index rebuild`";
}  // namespace

IndexCheckReport index_check_report(const std::filesystem::path& cache_folder) {
  std::error_code ec;
  // If the existence test itself fails, ec is set and the check goes on, so that opening the index
  // decides the report.
  if (!std::filesystem::exists(cache_folder / "meta.json", ec) && !ec) {
    return {"Index Check: No index yet (it is created on the next search)\n", false};
  }
  auto index = sorbix::index::Index::open_in_dir(cache_folder);
  if (!index) return {fmt::format("Index Check: Unable to open the index ({}); {}\n", index.error().display(), kFix), true};
  if (auto difference = conversation_schema_difference(index->schema())) {
    return {fmt::format("Index Check: The index's schema is not this program's ({}); {}\n", *difference, kFix), true};
  }
  auto damaged = index->check_files();
  if (!damaged) {
    return {fmt::format("Index Check: Unable to read the index ({}); {}\n", damaged.error().display(), kFix), true};
  }
  if (damaged->empty()) return {"Index Check: OK\n", false};
  // One damaged file gives "1 damaged file", three give "3 damaged files", followed by a line for
  // each.
  std::string out = fmt::format("Index Check: {} damaged file{}; {}\n", damaged->size(),
                                damaged->size() == 1 ? "" : "s", kFix);
  for (const auto& d : *damaged) out += fmt::format("  {}: {}\n", d.path.string(), d.error);
  return {std::move(out), true};
}

}  // namespace threadseek
