#pragma once
// Temporary folders for tests, and whole-file reads and writes in them.

#include <filesystem>
#include <string>
#include <string_view>

namespace threadseek::testing {

// A fresh folder under the system's temporary folder, named `prefix` and six
// random characters, removed with everything in it when it goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "threadseek-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view text);

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The sample log folder of the repository (examples/logs: its "projects"
// folder is what the assistant's data folder holds).
std::filesystem::path sample_logs_dir();

}  // namespace threadseek::testing
