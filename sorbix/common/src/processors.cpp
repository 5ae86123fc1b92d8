/*
 * Works out how many processors the process may use: the smaller of its affinity count and its
 * cgroup CPU quota, and at least one. A missing, unlimited or malformed quota leaves the affinity
 * count in force.
 */
#include "sorbix/common/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace sorbix {

namespace {

bool parse_u64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check rejects trailing text such as "100x", which from_chars alone would accept as
  // 100.
  return ec == std::errc() && end == text.data() + text.size();
}

std::size_t affinity_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<std::size_t> cpu_quota_processors(std::string_view cpu_max) noexcept {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!parse_u64(quota_text, quota) || !parse_u64(cpu_max.substr(space + 1), period)) return std::nullopt;
  if (quota == 0 || period == 0) return std::nullopt;
  // Rounds up, so a partial processor counts as a whole one: quota 150000 with period 100000 gives
  // 249999 / 100000 = 2, and 50000 gives 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

std::size_t available_processors() noexcept {
  std::size_t n = affinity_processors();
  try {
    std::ifstream in("/sys/fs/cgroup/cpu.max");
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto quota = cpu_quota_processors(text)) n = std::min(n, *quota);
    }
  } catch (...) {
    // Unreadable: the affinity count stands.
  }
  return std::max<std::size_t>(1, n);
}

}  // namespace sorbix
