#!/usr/bin/env bash
# The cost of a grown log: the release program over a copy of a 100 MiB log
# folder plus one live session log of each size, the figures beside their
# targets:
#   - `threadseek search "docker build"` with nothing changed, and after one
#     appended line (a second waited first, so the log's time changes):
#     target after <= 1.5 x unchanged;
#   - the same search after a line appended in its own second, then the
#     search with nothing changed right after it (the live log's time does
#     not prove it unchanged, its bytes do): target <= 1.5 x unchanged up to
#     20 MB, <= 2 x at 100 MB;
#   - the MCP tool "reindex" of one appended line: target <= 20 ms.
# Medians of BENCH_RUNS runs (default 7); the load (uptime) is printed.
#
#   scripts/bench-append.sh
#
# Settings, all optional:
#   APPEND_WORK     working folder (/tmp/threadseek-append)
#   APPEND_CORPUS   the log folder copied (/work/corpus/c100)
#   APPEND_SIZES    live log sizes in MB (default "0.4 5 20 100")
#   BENCH_RUNS      runs per figure (default 7)
#   BENCH_BUILD_DIR release build folder (default build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/release}
work=${APPEND_WORK:-/tmp/threadseek-append}
corpus=${APPEND_CORPUS:-/work/corpus/c100}
sizes=${APPEND_SIZES:-"0.4 5 20 100"}
runs=${BENCH_RUNS:-7}
[[ -d "$corpus" ]] || { echo "bench-append: no log folder $corpus (set APPEND_CORPUS)" >&2; exit 1; }

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHREADSEEK_SANITIZE=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${BENCH_JOBS:-3}" --target threadseek >&2
bin="$build/src/main/threadseek"

echo "load before: $(uptime)"
for size in $sizes; do
  home="$work/home-$size"
  rm -rf "$home"
  mkdir -p "$home/.tovran" "$home/.config" "$home/.cache"
  cp -r "$corpus/projects" "$home/.tovran/projects" 2>/dev/null || cp -r "$corpus" "$home/.tovran/projects"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    python3 - "$bin" "$home" "$size" "$runs" <<'PY'
import json, os, statistics, subprocess, sys, time
bin, home, size_mb, runs = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
projects = os.path.join(home, ".tovran", "projects")
live_dir = os.path.join(projects, "-home-dev-work-live")
os.makedirs(live_dir, exist_ok=True)
live = os.path.join(live_dir, "20000000-0000-4000-8000-000000000001.jsonl")
session = "20000000-0000-4000-8000-000000000001"
counter = [0]
def line():
    counter[0] += 1
    return json.dumps({"type": "user", "sessionId": session, "uuid": f"live-{counter[0]}",
                       "timestamp": "2026-12-01T10:00:00Z", "cwd": "/home/dev/work/live",
                       "message": {"role": "user", "content": f"docker build step {counter[0]} of the live session"}}) + "\n"
# The live log: the folder's own records, their session id set to the live one.
target = int(size_mb * 1_000_000)
written = 0
with open(live, "w") as out:
    for folder, _, files in sorted(os.walk(projects)):
        for name in sorted(files):
            if written >= target or not name.endswith(".jsonl") or folder == live_dir:
                continue
            with open(os.path.join(folder, name)) as f:
                for raw in f:
                    try:
                        record = json.loads(raw)
                    except ValueError:
                        continue
                    record["sessionId"] = session
                    text = json.dumps(record) + "\n"
                    out.write(text)
                    written += len(text)
                    if written >= target:
                        break
def append():
    with open(live, "a") as out:
        out.write(line())
def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000
search = [bin, "search", "docker build"]
subprocess.run([bin, "index", "rebuild"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
timed(search)
unchanged = statistics.median(timed(search) for _ in range(runs))
after = []
for _ in range(runs):
    append()
    time.sleep(1.05)
    after.append(timed(search))
after = statistics.median(after)
# A line appended at the start of a second, the search at once (in that
# second), and the search with nothing changed right after it.
same_second, then_unchanged = [], []
for _ in range(runs):
    time.sleep(1.02 - time.time() % 1.0)
    append()
    same_second.append(timed(search))
    then_unchanged.append(timed(search))
same_second = statistics.median(same_second)
then_unchanged = statistics.median(then_unchanged)
# MCP: one server, one appended line before each reindex.
server = subprocess.Popen([bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
def call(i, method, params):
    server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}) + "\n")
    server.stdin.flush()
    return json.loads(server.stdout.readline())
call(0, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}})
reindex = []
for i in range(runs):
    append()
    time.sleep(1.05)
    start = time.perf_counter()
    reply = call(i + 1, "tools/call", {"name": "reindex", "arguments": {}})
    reindex.append((time.perf_counter() - start) * 1000)
    assert "result" in reply, reply
server.stdin.close()
server.wait()
reindex = statistics.median(reindex)
ratio = after / unchanged
then_ratio = then_unchanged / unchanged
then_target = 2.0 if size_mb > 20 else 1.5
print(f"live log {size_mb:g} MB: search unchanged {unchanged:.1f} ms, after one line {after:.1f} ms "
      f"(x{ratio:.2f}, target <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'}); "
      f"after one line in its second {same_second:.1f} ms, nothing changed right after {then_unchanged:.1f} ms "
      f"(x{then_ratio:.2f}, target <= {then_target:g}: {'met' if then_ratio <= then_target else 'MISSED'}); "
      f"MCP reindex of one line {reindex:.1f} ms (target <= 20: {'met' if reindex <= 20 else 'MISSED'})")
PY
done
echo "load after: $(uptime)"
