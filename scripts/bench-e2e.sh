#!/usr/bin/env bash
# The search paths end to end, as a person and the assistant meet them: the
# release program run as a process over a 100 MiB and a 500 MiB log folder,
# each figure printed beside its target and the growth from 100 to 500 MiB.
#
#   scripts/bench-e2e.sh
#
# For each size it prepares a log folder (a copy of a pre-generated folder
# when one is given, else written by the corpus generator), adds one session
# of 2,000 messages, indexes the folder under a private HOME (so nothing of
# the user's or of other runs is touched), then measures:
#   - `threadseek search Q` for every query of the queries file, and beside
#     each `rg -c -i Q` over the raw logs, alternated in one hyperfine run
#     (several runs each; a figure is the median over the queries' medians,
#     a ratio the median over the queries' ratios);
#   - the same for a one-project search (`--project P`, P the project whose
#     folder is nearest 10 MiB) against `rg` over that project's folder;
#   - the MCP server through the reference SDK client (bench/e2e/mcp_bench.mjs):
#     connect + initialize, search_conversations p50 and p99, a page of
#     get_session_messages, and the view of the 2,000-message session;
#   - the start-up pass with nothing changed (bench/shared, Google Benchmark).
#
# Settings, all optional:
#   E2E_WORK        working folder for the log folders and homes (/tmp/threadseek-e2e)
#   E2E_CORPORA     folder holding pre-generated c100/ and c500/ (/work/corpus when present)
#   E2E_SIZES       sizes in MiB (default "100 500")
#   E2E_RUNS        hyperfine runs per query (default 10)
#   E2E_ROUNDS      MCP rounds over the queries (default 20)
#   QUERIES         queries file, one a line (default shared/tools/queries.txt beside the checkout)
#   GEN_CORPUS      the corpus generator (default shared/tools/gen-corpus.py beside the checkout)
#   BENCH_BUILD_DIR release build folder (default build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/release}
work=${E2E_WORK:-/tmp/threadseek-e2e}
sizes=${E2E_SIZES:-"100 500"}
runs=${E2E_RUNS:-10}
rounds=${E2E_ROUNDS:-20}
find_shared() {
  for candidate in "$root/../shared/tools/$1" "$root/../../shared/tools/$1" "/work/shared/tools/$1"; do
    if [[ -f "$candidate" ]]; then echo "$candidate"; return; fi
  done
}
queries=${QUERIES:-$(find_shared queries.txt)}
gen=${GEN_CORPUS:-$(find_shared gen-corpus.py)}
corpora=${E2E_CORPORA:-}
if [[ -z "$corpora" && -d /work/corpus ]]; then corpora=/work/corpus; fi
for tool in hyperfine node npm python3 rg; do
  command -v "$tool" >/dev/null || { echo "bench-e2e: $tool is needed" >&2; exit 1; }
done
[[ -f "$queries" ]] || { echo "bench-e2e: no queries file (set QUERIES)" >&2; exit 1; }

# 1. The release program and the start-up pass benchmark.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHREADSEEK_SANITIZE=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${BENCH_JOBS:-3}" --target threadseek shared_staleness_bench >&2
bin="$build/src/main/threadseek"

# 2. The reference SDK client, pinned as for the tests.
client="$build/e2e-mcp-client"
mkdir -p "$client"
if ! cmp -s "$root/src/main/tests/mcp_client/package-lock.json" "$client/package-lock.json" || [[ ! -d "$client/node_modules" ]]; then
  cp "$root/src/main/tests/mcp_client/package.json" "$root/src/main/tests/mcp_client/package-lock.json" "$client/"
  (cd "$client" && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
cp "$root/bench/e2e/mcp_bench.mjs" "$client/"

# A session of 2,000 messages made of the folder's own records, for the view.
add_long_session() {
  python3 - "$1" <<'EOF'
import json, os, sys
projects = os.path.join(sys.argv[1], "projects")
target_dir = os.path.join(projects, "-home-dev-work-long-session")
target = os.path.join(target_dir, "10000000-0000-4000-8000-000000002000.jsonl")
if os.path.exists(target):
    sys.exit(0)
records = []
for folder, _, files in sorted(os.walk(projects)):
    for name in sorted(files):
        if not name.endswith(".jsonl") or "subagents" in folder:
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if record.get("type") in ("user", "assistant") and "message" in record:
                    records.append(record)
                if len(records) >= 2000:
                    break
        if len(records) >= 2000:
            break
    if len(records) >= 2000:
        break
os.makedirs(target_dir, exist_ok=True)
with open(target + ".tmp", "w", encoding="utf-8") as out:
    for i, record in enumerate(records):
        record["sessionId"] = "10000000-0000-4000-8000-000000002000"
        record["uuid"] = "20000000-0000-4000-8000-%012d" % i
        record["parentUuid"] = None if i == 0 else "20000000-0000-4000-8000-%012d" % (i - 1)
        record["timestamp"] = "2025-03-01T%02d:%02d:%02d.000000Z" % (i // 3600 % 24, i // 60 % 60, i % 60)
        out.write(json.dumps(record) + "\n")
os.rename(target + ".tmp", target)
EOF
}

declare -A figure
for size in $sizes; do
  data="$work/c$size"
  if [[ ! -d "$data/projects" ]]; then
    mkdir -p "$work"
    if [[ -n "$corpora" && -d "$corpora/c$size/projects" ]]; then
      echo "copying $corpora/c$size to $data" >&2
      cp -r "$corpora/c$size" "$data.tmp" && mv "$data.tmp" "$data"
    else
      [[ -f "$gen" ]] || { echo "bench-e2e: no corpus generator (set GEN_CORPUS)" >&2; exit 1; }
      echo "writing a $size MiB log folder in $data" >&2
      python3 "$gen" "$data.tmp" --mb "$size" --seed 7 >&2 && mv "$data.tmp" "$data"
    fi
  fi
  add_long_session "$data"
  home="$work/home-$size"
  mkdir -p "$home"
  ln -sfn "$data" "$home/.tovran"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
  # Indexing is not measured: the start-up pass of a first search brings the
  # index up to date.
  "$bin" search warmup >/dev/null

  # CLI search and rg over the raw logs, every query, alternated: the
  # commands of one query follow each other, so both meet the same load.
  # `project` is the project whose folder is nearest 10 MiB (its name as the
  # logs' cwd gives it) and `folder` that folder.
  mapfile -t query_list < <(grep -v '^[[:space:]]*$' "$queries")
  read -r project folder sharing < <(python3 - "$data/projects" <<'EOF'
import json, os, sys
root = sys.argv[1]
folders = []
for name in sorted(os.listdir(root)):
    path = os.path.join(root, name)
    if not os.path.isdir(path) or os.path.islink(path):
        continue
    # The project's name: the last component of the working folder most of
    # its sessions name (others name folders below it).
    size, names = 0, {}
    for folder, _, files in os.walk(path):
        for f in files:
            size += os.path.getsize(os.path.join(folder, f))
            if not f.endswith(".jsonl"):
                continue
            with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as log:
                for line in log:
                    try:
                        cwd = json.loads(line).get("cwd")
                    except (ValueError, AttributeError):
                        continue
                    if cwd:
                        name = cwd.rstrip("/").rsplit("/", 1)[-1]
                        names[name] = names.get(name, 0) + 1
                        break
    if names:
        folders.append((abs(size - 10 * 2**20), max(sorted(names), key=names.get), path))
# A name that only one folder's sessions carry is a one-project search;
# failing that (generated folders may all work in "backend"), the nearest
# folder all the same, with the number of folders sharing its name.
shared = {}
for _, name, _ in folders:
    shared[name] = shared.get(name, 0) + 1
unique = [f for f in folders if shared[f[1]] == 1]
best = min(unique or folders)
print(best[1], best[2], shared[best[1]])
EOF
)
  commands=()
  for q in "${query_list[@]}"; do
    q=${q//\'/}
    commands+=("$bin search '$q'" "rg -c -i '$q' $data/projects" \
               "$bin search '$q' --project $project" "rg -c -i '$q' $folder")
  done
  json="$work/cli-$size.json"
  hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$json" "${commands[@]}" >/dev/null 2>&1
  read -r "figure[cli,$size]" "figure[rg,$size]" "figure[project,$size]" "figure[rg_project,$size]" \
    "figure[cli_ratio,$size]" "figure[project_ratio,$size]" < <(python3 -c '
import json, statistics, sys
r = [x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]]
groups = [r[k::4] for k in range(4)]
medians = [statistics.median(g) for g in groups]
ratios = [statistics.median(a / b for a, b in zip(groups[i], groups[i + 1])) for i in (0, 2)]
print(" ".join("%.2f" % v for v in medians + ratios))' "$json")

  # The MCP server.
  page_session=$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(max((n, s) for s, n in d["session_counts"].items() if n < 1000)[1])' \
    "$home/.cache/threadseek/cache-metadata.json")
  mcp=$(node "$client/mcp_bench.mjs" "$bin" "$queries" "$page_session" 10000000-0000-4000-8000-000000002000 "$rounds")
  for key in connect_initialize_ms search_p50_ms search_p99_ms session_page_ms session_view_2000_ms session_view_2000_server_ms; do
    figure[$key,$size]=$(python3 -c 'import json, sys; print("%.2f" % json.loads(sys.argv[1])[sys.argv[2]])' "$mcp" "$key")
  done

  # The start-up pass with nothing changed.
  pass=$(THREADSEEK_BENCH_STARTUP_PASS=1 "$build/bench/shared/shared_staleness_bench" \
    --benchmark_filter=StartupPass --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null)
  figure[startup,$size]=$(python3 -c '
import json, sys
for b in json.loads(sys.argv[1])["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("%.2f" % b["real_time"])' "$pass")
done

# 3. The table.
set -- $sizes
small=$1
large=${2:-$1}
printf '\nload average: %s\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-44s | %9s | %9s | %7s | %9s | %s |\n' "figure (ms, median)" "${small} MiB" "${large} MiB" "target" "growth" "met"
printf '|%s|%s|%s|%s|%s|%s|\n' "----------------------------------------------" "-----------" "-----------" "---------" "-----------" "-----"
# row NAME KEY TARGET [GROWTH]: "met" when the large figure meets TARGET and
# grows at most GROWTH (1.5 unless given) from the small one; a TARGET of "-"
# is a figure shown for comparison.
row() {
  local name=$1 key=$2 target=$3 growth_target=${4:-1.5}
  local a=${figure[$key,$small]} b=${figure[$key,$large]}
  python3 - "$name" "$a" "$b" "$target" "$growth_target" <<'EOF'
import sys
name, a, b, target, growth_target = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(sys.argv[5])
growth = b / a if a > 0 else float("inf")
if target == "-":
    print("| %-44s | %9.2f | %9.2f | %7s | %8.2fx | %s |" % (name, a, b, "", growth, ""))
    sys.exit(0)
target = float(target)
met = "yes" if b <= target and growth <= growth_target else ("size only" if b <= target else "no")
print("| %-44s | %9.2f | %9.2f | %7s | %8.2fx | %s |" % (name, a, b, "<= %g" % target, growth, met))
EOF
}
row "CLI \`threadseek search Q\`" cli 30 1.3
row "  \`rg -c -i Q\` over the raw logs" rg -
row "  CLI / rg (ratio, not ms)" cli_ratio 0.5 9
row "CLI one project (\`--project $project\`)" project -
row "  \`rg -c -i Q\` over that project's folder" rg_project -
row "  one project / rg (ratio, not ms)" project_ratio 1.0 9
row "MCP search_conversations p50" search_p50_ms 5
row "MCP search_conversations p99" search_p99_ms 15
row "MCP get_session_messages page" session_page_ms 2
row "MCP connect + initialize, nothing to index" connect_initialize_ms 30
row "start-up pass, nothing changed" startup 10
row "session view of 2,000 messages (MCP)" session_view_2000_ms 5
row "  the same, server's share (bare pipe)" session_view_2000_server_ms 5
printf '\n%s\n%s\n' "The server's share of the long view: the request timed to the last byte of its reply over a bare" \
  "pipe; the rest of the figure above it is the SDK client's own work on a reply of about 1 MiB."
printf '\n"met": the %s MiB figure meets its target and grows at most 1.5x from %s MiB (1.3x for the CLI search; "size only": the target alone).\n' "$large" "$small"
printf 'The one-project rows take at each size the project whose folder is nearest 10 MiB (%s at %s MiB, a name %s folder(s) share).\n' \
  "$project" "$large" "$sharing"

# 4. Small updates (the first search after the assistant wrote to its log),
# on the largest folder (a copy: lines are appended to its logs).
small_update_rows() {
  local size=$1 rounds=${E2E_SMALL_ROUNDS:-10}
  export HOME="$work/home-$size" XDG_CONFIG_HOME="$work/home-$size/.config" XDG_CACHE_HOME="$work/home-$size/.cache"
  local helper="$root/bench/e2e/small_update.py"
  local cli mcp
  cli=$(python3 "$helper" cli "$rounds" "$bin")
  mcp=$(python3 "$helper" mcp "$rounds" "$bin")
  python3 - "$size" "$cli" "$mcp" <<'PY'
import json, sys
size, cli, mcp = sys.argv[1], json.loads(sys.argv[2])["bin0"], json.loads(sys.argv[3])
rows = [
    ("CLI search, nothing changed (ms)", cli["unchanged_ms"], None),
    ("CLI search right after one appended line (ms)", cli["appended_ms"], None),
    ("  the same / nothing changed", cli["ratio"], 1.5),
    ("MCP reindex of one changed log (ms)", mcp["reindex_1_ms"], 20),
    ("MCP reindex of 10 changed logs / of one", mcp["ratio_10_to_1"], 3),
    ("MCP searches right after reindex seeing the new line", mcp["searches_seeing_new_line"], None),
]
print("\nsmall updates, %s MiB (medians of %d rounds, interleaved)\n" % (size, mcp["rounds"]))
print("| %-52s | %9s | %7s | %s |" % ("figure", "value", "target", "met"))
print("|%s|%s|%s|%s|" % ("-" * 54, "-" * 11, "-" * 9, "-----"))
for name, value, target in rows:
    met = "" if target is None else ("yes" if value <= target else "no")
    print("| %-52s | %9.2f | %7s | %s |" % (name, value, "" if target is None else "<= %g" % target, met))
print("(searches seeing the new line: of %d)" % mcp["rounds"])
PY
}
small_update_rows "$large"
