// The parse pipeline of a pass: files come out in queue order whoever
// prepared them; a file that memory ran out on is the failure of its take,
// naming it, and what else preparing one throws reaches the caller at that
// file instead of leaving it waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_preparation.h"
#include "threadseek/index/conversation_index.h"

namespace threadseek::index_internal {
namespace {
namespace fs = std::filesystem;

// Stands in for prepare_file: a log named "huge…" runs out of memory as a
// huge line would, one named "throws…" throws as a fault would, one named
// "nothing…" yields nothing, any other gives a file that names its path.
std::optional<PreparedFile> fake_prepare(const IndexFields&, const fs::path& path, const AppendFrom*, bool) {
  const std::string name = path.filename().string();
  if (name.starts_with("huge")) throw std::bad_alloc();
  if (name.starts_with("throws")) throw std::runtime_error("a fault at " + name);
  if (name.starts_with("nothing")) return std::nullopt;
  PreparedFile file;
  file.parsed.path = path;
  return file;
}

bool contains(const std::vector<std::size_t>& files, std::size_t k) {
  return std::find(files.begin(), files.end(), k) != files.end();
}

TEST(PreparePipeline, AFileThatFailsIsGivenByItsTake) {
  const IndexFields fields = *IndexFields::lookup(conversation_schema());
  const struct {
    const char* name;
    std::size_t files;
    std::vector<std::size_t> failing;  // the first is where the caller stops
    std::vector<std::size_t> empty;
  } cases[] = {
      {"one file, prepared by the caller", 1, {0}, {}},
      {"the first of two", 2, {0}, {}},
      {"the last", 5, {4}, {}},
      {"past the window of files ahead", 200, {150}, {3}},
      {"several, the first reported", 40, {7, 8, 30}, {6}},
      {"every file", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}},
  };
  for (const bool out_of_memory : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (out_of_memory ? ", out of memory" : ", a fault"));
      std::vector<fs::path> queue;
      for (std::size_t k = 0; k < c.files; ++k) {
        const char* kind = !contains(c.failing, k) ? (contains(c.empty, k) ? "nothing-" : "log-")
                           : out_of_memory         ? "huge-"
                                                   : "throws-";
        queue.push_back(fs::path("/logs") / (kind + std::to_string(k)));
      }
      const std::vector<std::uint64_t> sizes(c.files, 1000);
      const std::vector<std::optional<AppendFrom>> appends(c.files);
      const std::size_t stop = c.failing.front();
      PreparePipeline pipeline(fields, queue, sizes, appends, &fake_prepare);
      for (std::size_t k = 0; k < stop; ++k) {
        const auto file = pipeline.take();
        ASSERT_TRUE(file.has_value()) << k;
        ASSERT_EQ(file->has_value(), !contains(c.empty, k)) << k;
        if (*file) {
          EXPECT_EQ((*file)->parsed.path, queue[k]);
        }
      }
      if (out_of_memory) {
        const auto file = pipeline.take();
        ASSERT_FALSE(file.has_value()) << "file " << stop << " came out although memory ran out on it";
        EXPECT_EQ(file.error().chain_text(), "reading and parsing " + queue[stop].string() + ": out of memory");
      } else {
        try {
          (void)pipeline.take();
          ADD_FAILURE() << "file " << stop << " came out without its exception";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "a fault at " + queue[stop].filename().string());
        }
      }
      // The pipeline then ends, with its helpers, while files are still ahead.
    }
  }
}

}  // namespace
}  // namespace threadseek::index_internal
