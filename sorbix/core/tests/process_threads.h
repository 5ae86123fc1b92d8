#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace sorbix::testing {

// The names of this process's threads, as the system shows them (at most 15
// bytes each).
inline std::multiset<std::string> process_thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

}  // namespace sorbix::testing
