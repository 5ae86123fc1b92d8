// The batch VInt reader built for BMI2; only called when the CPU has it.
#if defined(__x86_64__)

#include <bit>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <span>

#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

// Everything defined from here on is built for BMI2; the shared inline code
// above (every header vint_batch_impl.h includes) keeps the default target,
// and the code below has internal linkage but for vint_batch_bmi2
// (docs/DECISIONS.md; the test FeatureObjects.vint_batch_bmi2 checks it).
#pragma GCC push_options
#pragma GCC target("bmi,bmi2")
#define SORBIX_VINT_BATCH_BMI2 1
#include "vint_batch_impl.h"

namespace sorbix::detail {

io::Status vint_batch_bmi2(ByteCursor& cursor, std::span<std::uint64_t> out) { return vint_batch_impl(cursor, out); }

}  // namespace sorbix::detail

#pragma GCC pop_options

#endif
