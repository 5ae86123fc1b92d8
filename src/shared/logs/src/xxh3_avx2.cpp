// XXH3's streaming update built for AVX2 (xxh3_avx2.h). Nothing here may run
// on a processor without AVX2, and nothing built here may be the copy of a
// function that the rest of the program uses: every header is included
// before the target pragma, so what they define keeps the baseline target,
// and everything after it but the entry point has internal linkage
// (docs/DECISIONS.md, "Code built for a processor feature"; the test
// FeatureObjects.NoSharedCopies checks the object).

#include "xxh3_avx2.h"

// What xxhash.h includes, taken here for the baseline.
#include <assert.h>
#include <limits.h>
#include <stdalign.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Where the build targets x86-64 (CMakeLists.txt); elsewhere this is the
// library's update again, never called (xxh3_avx2_available is false).
#if defined(THREADSEEK_XXH3_AVX2)
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2")
// The pragma does not define __AVX2__ in C++, which is what xxhash.h looks
// for: its AVX2 code is chosen by name.
#define XXH_VECTOR XXH_AVX2
#endif

// Every function of xxhash.h inlined and private to this file, so built for
// AVX2 as this part of the file is.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace threadseek::log_bytes_internal {

void xxh3_update_avx2(void* state, const void* bytes, std::size_t size) noexcept {
  // Fails only for a null state or null bytes with a length.
  (void)XXH3_64bits_update(static_cast<XXH3_state_t*>(state), bytes, size);
}

}  // namespace threadseek::log_bytes_internal

#if defined(THREADSEEK_XXH3_AVX2)
#pragma GCC pop_options
#endif
