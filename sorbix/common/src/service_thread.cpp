#include "sorbix/common/service_thread.h"

#include <utility>

#include "sorbix/common/thread_name.h"

namespace sorbix {

ServiceThread::ServiceThread(std::string name, std::move_only_function<void()> body)
    : thread_([name, body = std::move(body)]() mutable {
        set_current_thread_name(name);
        body();
      }) {
  // Named from here as well, so the name is in place as soon as the owner
  // holds the handle, before the thread has been scheduled.
  set_thread_name(thread_, name);
}

ServiceThread& ServiceThread::operator=(ServiceThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void ServiceThread::join() noexcept {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot wait for itself; its body is already on its way out.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace sorbix
