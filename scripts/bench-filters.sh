#!/usr/bin/env bash
# Filtered searches end to end, two builds side by side: the searches whose
# filters drop most of their hits (exclusion patterns, one that gives up at
# the regular-expression engine's limit) and the large limits in each order,
# each beside the same search without the filter or with the default limit.
# The release program is run as a process (the CLI) and as an MCP server
# through the reference SDK client, over one generated log folder indexed
# once; every round runs every case on each build in turn (interleaved), and
# a figure is the median of the rounds. The last build named is the one
# measured: a case marked slow (the pattern that gives up, which took
# minutes before the filter moved into the collector) runs once on the
# builds before it.
#
#   scripts/bench-filters.sh LOG_FOLDER LABEL=BIN [LABEL=BIN ...]
#
# LOG_FOLDER holds projects/ (shared/tools/gen-corpus.py writes one).
# Settings, all optional:
#   FILTER_ROUNDS  rounds (default 5)
#   FILTER_WORK    working folder for the home and the results (/tmp/threadseek-filters)
#   MCP_CLIENT     folder holding node_modules of the reference SDK client
#                  (default build/release/e2e-mcp-client, as bench-e2e.sh sets it up)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=$(cd "$1" && pwd)
shift
builds=("$@")
rounds=${FILTER_ROUNDS:-5}
work=${FILTER_WORK:-/tmp/threadseek-filters}
client=${MCP_CLIENT:-$root/build/release/e2e-mcp-client}
[[ -d "$data/projects" ]] || { echo "bench-filters: no projects/ in $data" >&2; exit 1; }
[[ -d "$client/node_modules" ]] || { echo "bench-filters: no SDK client in $client (set MCP_CLIENT)" >&2; exit 1; }

home="$work/home-$(basename "$data")"
mkdir -p "$home"
ln -sfn "$data" "$home/.tovran"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
first_bin=${builds[0]#*=}
# Indexing is not measured: the first search brings the index up to date.
"$first_bin" search warmup >/dev/null

gives_up='^((\w|/|-)+)+[#!]{2}$'
cases="$work/cases.json"
python3 - "$cases" "$gives_up" <<'PY'
import json, sys
out, gives_up = sys.argv[1], sys.argv[2]
orders = {"relevance": None, "date-desc": "date_desc", "date-asc": "date_asc"}
cases = []
def case(name, query, limit=None, sort=None, pattern=None, slow=False):
    cli = ["search", query]
    mcp = {"query": query}
    if limit is not None:
        cli += ["--limit", str(limit)]
        mcp["limit"] = limit
    if sort is not None:
        cli += ["--sort", sort]
        mcp["sort_by"] = orders[sort]
    if pattern is not None:
        cli += ["--exclude-pattern", pattern]
        mcp["exclude_patterns"] = [pattern]
    cases.append({"name": name, "cli": cli, "mcp": mcp, "slow": slow})
case("docker --limit 2", "docker", 2)
case("docker --limit 2, the pattern that gives up", "docker", 2, pattern=gives_up, slow=True)
case("the", "the")
case("the --exclude-pattern work", "the", pattern="work")
case("the --sort date-desc", "the", sort="date-desc")
case("the --sort date-desc --exclude-pattern work", "the", sort="date-desc", pattern="work")
case("error", "error")
case("error --exclude-pattern dev", "error", pattern="dev")
for sort in ("relevance", "date-desc", "date-asc"):
    for limit in (10, 100, 1000):
        case(f"the --limit {limit} --sort {sort}", "the", limit, None if sort == "relevance" else sort)
json.dump(cases, open(out, "w"), indent=1)
PY

echo "load before: $(uptime)" >&2
cli_json="$work/cli.json"
python3 - "$cases" "$rounds" "$cli_json" "${builds[@]}" <<'PY'
import json, subprocess, sys, time
cases = json.load(open(sys.argv[1]))
rounds = int(sys.argv[2])
builds = [b.split("=", 1) for b in sys.argv[4:]]
times = {c["name"]: {label: [] for label, _ in builds} for c in cases}
for r in range(rounds + 1):
    for c in cases:
        for k, (label, binary) in enumerate(builds):
            if c["slow"] and k + 1 < len(builds) and r != 1:
                continue
            started = time.perf_counter()
            subprocess.run([binary] + c["cli"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            if r > 0:  # the first round warms the page cache
                times[c["name"]][label].append((time.perf_counter() - started) * 1000)
json.dump(times, open(sys.argv[3], "w"))
PY
cp "$root/bench/e2e/mcp_filters.mjs" "$client/"
mcp_json="$work/mcp.json"
node "$client/mcp_filters.mjs" "$cases" "$rounds" "${builds[@]}" >"$mcp_json"
echo "load after: $(uptime)" >&2

python3 - "$cli_json" "$mcp_json" <<'PY'
import json, statistics, sys
cli, mcp = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
labels = list(next(iter(cli.values())).keys())
print("raw runs (ms):")
for front, data in (("cli", cli), ("mcp", mcp)):
    for name, by in data.items():
        for label in labels:
            print(f"  {front} | {name} | {label} | " + " ".join(f"{v:.1f}" for v in by[label]))
print()
print("| search | " + " | ".join(f"CLI {l}" for l in labels) + " | " + " | ".join(f"MCP {l}" for l in labels) + " |")
print("|---|" + "---|" * (2 * len(labels)))
for name in cli:
    row = [f"{statistics.median(cli[name][l]):.0f} ms" for l in labels]
    row += [f"{statistics.median(mcp[name][l]):.0f} ms" for l in labels]
    print(f"| `{name}` | " + " | ".join(row) + " |")
PY
