#pragma once
// How many processors this process may use: the processors of its affinity
// mask, lowered to a control-group CPU quota when one is set, at least 1.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sorbix {

std::size_t available_processors() noexcept;

// The processors a cgroup v2 "cpu.max" text allows ("max 100000" gives
// none; "150000 100000" gives 2, rounded up); nothing for text it cannot
// read.
std::optional<std::size_t> cpu_quota_processors(std::string_view cpu_max) noexcept;

}  // namespace sorbix
