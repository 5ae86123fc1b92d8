#!/usr/bin/env bash
# Sets up, builds everything under AddressSanitizer + UndefinedBehaviorSanitizer
# and runs the whole test suite; runs the tests of the code that works on
# several threads under ThreadSanitizer; then compiles the release program
# with warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${BUILD_DIR:-$root/build/asan}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHREADSEEK_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# ThreadSanitizer needs a build of its own. Only the test programs labelled
# "tsan" are built (the target tsan_tests, listed in cmake/Project.cmake) and
# run: the work pool, the engine's writer, merger, directory, index and
# reader, and the program's walk of the logs, update pass, live index and MCP
# server. Their cases that fork (label "fork", docs/DECISIONS.md) ran in the
# suite above only. A report stops the test.
# No report is suppressed: a suppression file would hold only reports proven
# to lie outside our code, and there has been none.
tsan="${TSAN_BUILD_DIR:-$root/build/tsan}"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHREADSEEK_TSAN=ON \
  -DTHREADSEEK_BUILD_BENCH=OFF
cmake --build "$tsan" -j "$(nproc)" --target tsan_tests
# The slowest cases of those programs read or cut windows, or check the
# collector's filter (against the refilled search over many random searches,
# and by its count of reads), on one thread: the sanitizer suite above runs
# them, and here they would only cost minutes.
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  ctest --test-dir "$tsan" -L tsan -LE fork \
  -E '^(ContextWindows|HugeMessage|CollectorFilter)\.' \
  --output-on-failure -j "$(nproc)"

# The optimiser of the release build (-O3) warns about things the sanitizer
# build never sees, and the README's first build is the release one: it
# must compile clean. Only the program is built (no tests, no benchmarks),
# to keep the step short on a small machine.
release="${RELEASE_BUILD_DIR:-$root/build/release-werror}"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHREADSEEK_WERROR=ON \
  -DTHREADSEEK_BUILD_TESTS=OFF -DTHREADSEEK_BUILD_BENCH=OFF
cmake --build "$release" -j "$(nproc)" --target threadseek
echo "release build with warnings as errors: clean"
