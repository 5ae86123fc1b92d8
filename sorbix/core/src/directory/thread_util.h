#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace sorbix::directory::detail {

// Linux keeps 15 bytes of a thread name; the rest is cut.
inline void set_current_thread_name(std::string_view name) {
  const std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace sorbix::directory::detail
