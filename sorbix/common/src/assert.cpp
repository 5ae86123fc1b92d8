#include "sorbix/common/assert.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorbix {

void panic(std::string_view message) noexcept {
  std::string line = "panicked: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace sorbix
