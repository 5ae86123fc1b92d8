#pragma once
// XXH3's streaming update compiled for AVX2, beside the library's. The
// program links libxxhash's static archive, which is built for the baseline
// x86-64: its XXH3 hashes with SSE2, and a log's prefix check hashes every
// byte it reads, so the wider vectors take more than half of the hashing off
// the check (docs/BENCHMARKS.md, Small updates). The state stays the
// library's (made, reset and digested by it): both are compiled from the one
// xxhash.h, whose state layout and default secret they share, so a state fed
// here gives the library's digest.

#include <cstddef>

namespace threadseek::log_bytes_internal {

// Whether xxh3_update_avx2 is the AVX2 build and this processor runs it.
bool xxh3_avx2_available() noexcept;

// XXH3_64bits_update of `size` bytes into `state`, an XXH3_state_t of the
// library. Call it only where xxh3_avx2_available() is true: it is built for
// AVX2 where the compiler targets x86-64.
void xxh3_update_avx2(void* state, const void* bytes, std::size_t size) noexcept;

}  // namespace threadseek::log_bytes_internal
