#pragma once
// Runs `count` independent pieces of blocking work (each one waits on the
// device, not the CPU) several at a time: the calling thread and up to
// `max_threads - 1` helpers take pieces in turn. Every helper is joined
// before it returns. A helper the system refuses leaves its share to the
// others.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace sorbix::directory::detail {

template <class F>
void run_together(std::size_t count, std::size_t max_threads, F&& piece) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) piece(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = count == 0 ? 0 : std::min(count, std::max<std::size_t>(max_threads, 1)) - 1;
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace sorbix::directory::detail
