#pragma once
// A long-lived thread of one object: a watcher's poll, a collector woken by
// its owner. Short work goes to the work pool (work_pool.h); a thread that
// waits on events for its owner's whole life is a ServiceThread instead, so
// that it has a name and an owner who joins it.
//
// The thread is named before its body runs and joined when the handle goes
// (or at `join`): its owner must first tell the body to end (a flag and a
// condition it waits on). The one thread that cannot be joined is the
// calling one: when a body releases its own owner (it dropped the owner's
// last reference), the handle lets the thread go, and the body, which must
// then hold what it still uses, returns by itself.

#include <functional>
#include <string>
#include <thread>

namespace sorbix {

class ServiceThread {
 public:
  // No thread.
  ServiceThread() noexcept = default;
  // Starts `body` on a new thread named `name` (docs/DESIGN.md: the OS
  // keeps the first 15 bytes). Throws std::system_error when the system
  // refuses a thread.
  ServiceThread(std::string name, std::move_only_function<void()> body);
  ServiceThread(ServiceThread&& other) noexcept = default;
  // Joins the thread this handle had before taking the other's.
  ServiceThread& operator=(ServiceThread&& other) noexcept;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  ~ServiceThread() { join(); }

  // Whether a thread was started and not yet joined.
  bool started() const noexcept { return thread_.joinable(); }
  // Whether the caller is this thread (its body, or what the body calls).
  bool is_current() const noexcept { return started() && thread_.get_id() == std::this_thread::get_id(); }

  // Waits for the body to return; nothing when no thread runs. Called on the
  // thread itself, lets it go instead (see above).
  void join() noexcept;

 private:
  std::thread thread_;
};

}  // namespace sorbix
