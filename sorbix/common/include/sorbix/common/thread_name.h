#pragma once
// Thread names. Linux keeps only the first 15 bytes of a thread's name; the
// full name is what logs show, the cut one is what the OS (ps, top, gdb)
// shows.

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace sorbix {

inline constexpr std::size_t kOsThreadNameMax = 15;

// The part of name the OS keeps: at most 15 bytes, never ending inside a
// UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Names the calling thread / the given thread. Failures are ignored: a
// thread without a name works the same.
void set_current_thread_name(std::string_view name);
void set_thread_name(std::thread& thread, std::string_view name);

}  // namespace sorbix
