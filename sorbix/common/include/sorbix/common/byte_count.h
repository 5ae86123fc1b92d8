#pragma once
// A byte total shown with decimal units: "999 B", "1.50 KB", "18446.74 PB".

#include <cstdint>
#include <string>

namespace sorbix {

struct ByteCount {
  std::uint64_t bytes = 0;

  std::string display() const;
  std::string debug() const { return display(); }

  friend bool operator==(const ByteCount&, const ByteCount&) = default;
};

}  // namespace sorbix
