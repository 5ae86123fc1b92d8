#!/usr/bin/env bash
# Logs whose bytes did not change are read once, whatever their times say:
#  - a folder copied and indexed (`index rebuild`, or a first search) within
#    the second of its logs' times: the searches after it parse, index and
#    open none of its logs;
#  - logs dated a day ahead of the clock, an empty one among them: read by
#    the first pass only, and not counted stale by the MCP server, whose
#    reindex reads none of them;
#  - a log of either kind written again to the same size and time is seen:
#    its new words are found.
# A log is read when it is opened: the opens are counted through inotify.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
projects="$home/.tovran/projects"

# opens LOG... -- COMMAND...: runs COMMAND and prints how many times it opened
# the logs.
opens() {
  python3 - "$@" <<'PY'
import ctypes, os, struct, subprocess, sys
split = sys.argv.index("--")
logs, command = sys.argv[1:split], sys.argv[split + 1:]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
for log in logs:
    if libc.inotify_add_watch(fd, log.encode(), 0x20) < 0:  # IN_OPEN
        sys.exit(f"cannot watch {log}")
subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
count = 0
while True:
    try:
        data = os.read(fd, 65536)
    except BlockingIOError:
        break
    at = 0
    while at < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, at)
        count += bool(mask & 0x20)
        at += 16 + length
print(count)
PY
}

for first in rebuild search; do
  rm -rf "$home/.tovran" "$home/cache"
  cp -r "$examples" "$home/.tovran"
  mapfile -t logs < <(find "$projects" -name '*.jsonl' | sort)
  # The logs' times are the second of the copy, and so of the indexing too.
  now="@$(date +%s)"
  touch -d "$now" "${logs[@]}"
  if [[ $first == rebuild ]]; then
    "$bin" index rebuild >/dev/null 2>&1 || check "$first: rebuild" 0 $?
  else
    "$bin" search docker >/dev/null 2>&1 || check "$first: first search" 0 $?
  fi
  check "$first: the next search parses no log" 0 "$("$bin" -vv search docker 2>&1 | grep -c 'Processing: ')"
  check "$first: nor opens one" 0 "$(opens "${logs[@]}" -- "$bin" search docker)"
  check "$first: nor the one after" 0 "$(opens "${logs[@]}" -- "$bin" search docker)"
done

# A day ahead, an empty log among them.
rm -rf "$home/.tovran" "$home/cache"
cp -r "$examples" "$home/.tovran"
: >"$projects/-home-dev-infra/0e0e0e0e-empty.jsonl"
mapfile -t logs < <(find "$projects" -name '*.jsonl' | sort)
ahead="@$(($(date +%s) + 86400))"
touch -d "$ahead" "${logs[@]}"
"$bin" search docker >/dev/null 2>&1 || check "ahead: first search" 0 $?
for run in 1 2; do
  check "ahead: search $run opens no log" 0 "$(opens "${logs[@]}" -- "$bin" search docker)"
done
reply=$(opens "${logs[@]}" -- sh -c "printf '%s\n' \
  '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}' \
  '{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"search_conversations\",\"arguments\":{\"query\":\"docker\"}}}' \
  '{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"reindex\",\"arguments\":{}}}' \
  | '$bin' mcp >'$home/mcp-out'")
check "ahead: the server opens no log" 0 "$reply"
check "ahead: no stale note" 0 "$(grep -c 'index is stale' "$home/mcp-out")"
check "ahead: reindex reads nothing" 1 \
  "$(grep -c 'Incremental update: 0 stale + 0 new files reindexed' "$home/mcp-out")"

# Written again to the same size and time: seen.
log="$projects/-home-dev-shop-api/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl"
word=$(python3 - "$log" <<'PY'
import re, sys
path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
found = re.search(rb'"(?:text|content)": "([A-Za-z]{4,})', data)
word = b"zq" + b"x" * (len(found.group(1)) - 2)
with open(path, "wb") as f:
    f.write(data[:found.start(1)] + word + data[found.end(1):])
print(word.decode())
PY
)
touch -d "$ahead" "$log"
check "ahead, rewritten: the new words found" 1 "$("$bin" search "$word" 2>&1 | grep -c '^Found 1 results')"

if ((fails > 0)); then exit 1; fi
echo "all settled log checks passed"
