#!/usr/bin/env bash
# Every performance figure from one command: builds the release configuration,
# writes the benchmark log folder when it is missing, runs every benchmark
# program under bench/ and prints one table of figure (median of the
# repetitions) against target (bench/targets.tsv).
#
#   scripts/bench.sh
#
# Settings, all optional:
#   THREADSEEK_BENCH_CORPUS     the log folder every benchmark reads
#                               (default /tmp/threadseek-bench-corpus)
#   THREADSEEK_BENCH_CORPUS_MB  its size when it has to be written (default 100)
#   BENCH_PROGRAMS              a regular expression: only programs whose file
#                               name matches run (default: all)
#   BENCH_REPETITIONS           repetitions of each benchmark (default 3)
#   BENCH_ARGS                  more flags for every program (for example
#                               --benchmark_filter=...)
#   BENCH_BUILD_DIR             the release build folder (default build/release)
#   BENCH_JOBS                  parallel build jobs (default 3)
#   BENCH_ALL=1                 list the results that have no target too
#   GEN_CORPUS                  the corpus generator (default: found in
#                               shared/tools/ beside the checkout)
#
# A new benchmark program under bench/ is built and run without any change
# here; its targets are lines of bench/targets.tsv.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/release}
export THREADSEEK_BENCH_CORPUS=${THREADSEEK_BENCH_CORPUS:-/tmp/threadseek-bench-corpus}
corpus_mb=${THREADSEEK_BENCH_CORPUS_MB:-100}
repetitions=${BENCH_REPETITIONS:-3}
programs_filter=${BENCH_PROGRAMS:-}
results="$build/bench-results"

# 1. The release build of every benchmark program.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHREADSEEK_SANITIZE=OFF \
  -DTHREADSEEK_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*_bench\):.*/\1/p' | sort -u |
  { if [[ -n "$programs_filter" ]]; then grep -E -- "$programs_filter" || true; else cat; fi; })
if ((${#targets[@]} == 0)); then
  echo "no benchmark targets in $build" >&2
  exit 1
fi
echo "building ${#targets[@]} benchmark programs in $build" >&2
cmake --build "$build" -j"${BENCH_JOBS:-3}" --target "${targets[@]}"

# 2. The log folder, written once.
if ! find "$THREADSEEK_BENCH_CORPUS" -name '*.jsonl' -print -quit 2>/dev/null | grep -q .; then
  gen=${GEN_CORPUS:-}
  if [[ -z "$gen" ]]; then
    for candidate in "$root/../shared/tools/gen-corpus.py" "$root/../../shared/tools/gen-corpus.py"; do
      if [[ -f "$candidate" ]]; then gen=$candidate; break; fi
    done
  fi
  if [[ -z "$gen" || ! -f "$gen" ]]; then
    echo "no corpus generator found: set GEN_CORPUS to gen-corpus.py" >&2
    exit 1
  fi
  echo "writing a ${corpus_mb} MB log folder at $THREADSEEK_BENCH_CORPUS" >&2
  python3 "$gen" "$THREADSEEK_BENCH_CORPUS" --mb "$corpus_mb" --seed 1 >&2
fi

# 3. Every program, one after the other (one core each, nothing else of ours
#    running), results as JSON.
rm -rf "$results"
mkdir -p "$results"
mapfile -t programs < <(find "$build/bench" -type f -perm -u+x -name '*_bench' | sort)
for program in "${programs[@]}"; do
  name=$(basename "$program")
  if [[ -n "$programs_filter" && ! "$name" =~ $programs_filter ]]; then continue; fi
  echo "running $name" >&2
  # shellcheck disable=SC2086  # BENCH_ARGS is a list of flags
  if ! "$program" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
      --benchmark_out="$results/$name.json" --benchmark_out_format=json ${BENCH_ARGS:-} \
      >"$results/$name.txt" 2>&1; then
    echo "  $name failed; its output is in $results/$name.txt" >&2
  fi
done

# 4. One table.
table_args=("$root/bench/targets.tsv" "$results")
if [[ "${BENCH_ALL:-0}" == 1 ]]; then table_args+=(--all); fi
if [[ -n "$programs_filter" ]]; then table_args+=(--programs "$programs_filter"); fi
python3 "$root/scripts/bench_table.py" "${table_args[@]}"
