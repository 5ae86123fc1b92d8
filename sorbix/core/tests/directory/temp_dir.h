/*
 * Construction creates a uniquely named folder, the helpers then work on file names relative to
 * it, and destruction deletes the folder with everything inside. Copying is deleted because two
 * owners would both remove the same folder.
 */
#pragma once
// A fresh folder under the system temporary folder, removed with its owner.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorbix::directory::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorbix-dir-XXXXXX").string();
    // mkdtemp replaces the X's inside the string's own buffer, so the path is taken from it only
    // after the call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // With the error code argument a failed removal is ignored instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so sorting is what lets tests compare against a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace sorbix::directory::testing
