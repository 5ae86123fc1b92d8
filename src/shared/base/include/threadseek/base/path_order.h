#pragma once
// The one order of log paths: that of a walk (name by name, in byte order)
// and of the cache of indexed files, so that the cache's entries are found
// in walk order.

#include <string_view>

namespace threadseek {

// Log paths as texts, ordered and compared by their components: a run of "/"
// counts as one, and a path sorts before the paths below it (byte order of
// the names, as std::filesystem::path orders them). Kept as texts because
// building a path object splits it into components, which made reading a
// cache of thousands of logs several times slower.
struct PathTextLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

}  // namespace threadseek
