#!/usr/bin/env bash
# The MCP server's memory over a long run of searches, session reads, appends
# and reindexes: one server over a copy of a log folder, each round five
# searches, five distinct sessions read (whole, then a page; every session of
# the folder in turn), three logs grown and reindexed; its anonymous memory
# (smaps_rollup) sampled every round. Prints the samples (from 10 minutes on,
# the median of each minute) and whether the memory stayed flat (the last
# fifth of the run within 20 % of the second fifth; from 30 minutes on also
# the last 10 minutes within 20 % of minutes 10-20), then the memory of a
# server that built the index against one started on the built index.
#
#   scripts/soak-mcp.sh [MINUTES]        (default 30)
#
# Settings, all optional:
#   SOAK_CORPUS     log folder to copy (default /work/corpus/c100)
#   SOAK_WORK       working folder (default /tmp/threadseek-soak; the copy and a private HOME)
#   BENCH_BUILD_DIR release build folder (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
build=${BENCH_BUILD_DIR:-$root/build/release}
work=${SOAK_WORK:-/tmp/threadseek-soak}
corpus=${SOAK_CORPUS:-/work/corpus/c100}
cmake --build "$build" -j"${BENCH_JOBS:-3}" --target threadseek >&2
bin="$build/src/main/threadseek"
mkdir -p "$work/home"
if [[ ! -d "$work/logs/projects" ]]; then
  rm -rf "$work/logs.tmp"
  cp -r "$corpus" "$work/logs.tmp" && mv "$work/logs.tmp" "$work/logs"
fi
ln -sfn "$work/logs" "$work/home/.tovran"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
helper="$root/bench/e2e/small_update.py"
memory=$(python3 "$helper" memory "$bin")
soak=$(python3 "$helper" soak "$minutes" "$bin")
python3 - "$minutes" "$memory" "$soak" <<'PY'
import json, sys
minutes, memory, soak = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
if float(minutes) >= 10:
    print("anonymous memory (MiB), median of each minute:")
    for t, m in soak["per_minute"]:
        print("  %4d  %7.1f" % (t, m))
else:
    print("anonymous memory (MiB) over the run (minutes, MiB):")
    for t, m in soak["samples"]:
        print("  %6.2f  %7.1f" % (t, m))
flat = abs(soak["late_to_early"] - 1) <= 0.2
near = memory["difference_mib"] <= 64
print("soak of %s min, %d rounds, %d session reads (%d distinct sessions): anonymous memory %.1f MiB at the "
      "start, %.1f at the end" % (minutes, soak["rounds"], soak["sessions_read"], soak["distinct_sessions"],
                                  soak["start_mib"], soak["end_mib"]))
print("%.1f MiB early, %.1f late (x%.2f), max %.1f: flat within 20 %%: %s"
      % (soak["early_mib"], soak["late_mib"], soak["late_to_early"], soak["max_mib"], "yes" if flat else "no"))
if soak["window"]:
    w = soak["window"]
    print("last 10 minutes %.1f MiB against minutes 10-20 %.1f MiB (x%.2f): within 20 %%: %s"
          % (w["last_10_mib"], w["minutes_10_20_mib"], w["last_to_10_20"],
             "yes" if abs(w["last_to_10_20"] - 1) <= 0.2 else "no"))
print("after building the index %.1f MiB, started on the built index %.1f MiB: within 64 MiB: %s"
      % (memory["after_building_mib"], memory["started_on_built_mib"], "yes" if near else "no"))
PY
