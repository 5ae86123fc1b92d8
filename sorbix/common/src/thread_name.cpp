/*
 * Names threads through pthreads, ignoring failures, after cutting the name to the length limit,
 * since an overlong name would be refused rather than shortened.
 */
#include "sorbix/common/thread_name.h"

#include <pthread.h>

namespace sorbix {

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameMax) return std::string(name);
  // name[cut] is the first byte dropped; if it continues a character, that character must go
  // entirely.
  std::size_t cut = kOsThreadNameMax;
  // Back off continuation bytes so a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  (void)pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

void set_thread_name(std::thread& thread, std::string_view name) {
  (void)pthread_setname_np(thread.native_handle(), os_thread_name(name).c_str());
}

}  // namespace sorbix
