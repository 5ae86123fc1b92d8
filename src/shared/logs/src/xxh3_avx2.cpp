// Built with -mavx2 on x86-64 (CMakeLists.txt): nothing here may run on a
// processor without AVX2, so this file holds the one function and includes
// only C headers besides its own: an inline C++ function compiled here could
// be the copy the linker keeps for every other file.

#include "xxh3_avx2.h"

// Every function of xxhash.h inlined and private to this file, so built for
// AVX2 as this file is.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace threadseek::log_bytes_internal {

void xxh3_update_avx2(void* state, const void* bytes, std::size_t size) noexcept {
  // Fails only for a null state or null bytes with a length.
  (void)XXH3_64bits_update(static_cast<XXH3_state_t*>(state), bytes, size);
}

}  // namespace threadseek::log_bytes_internal
