#!/usr/bin/env bash
# The settings that shape the documents (the caps of tool inputs and results,
# tagging) changed in the settings file: the next search answers as a clean
# rebuild with the new settings does, for logs that did not change too, says
# once how many logs it read again and why, and the pass after it reads no
# log again. A cache file without the record of the settings (as an older
# version wrote it) is read again the same way. The exclusions apply when
# searching: changing them reads nothing again. An MCP server whose settings
# differ from those of a command-line search run meanwhile says in the reply
# of its reindex that it read every log again, and why, and says it only
# there.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
config="$home/config/threadseek-mcp/config.yaml"
cache="$home/cache/threadseek/cache-metadata.json"
dir="$home/.tovran/projects/-home-u-proj"
mkdir -p "$dir" "$(dirname "$config")"

# Two sessions: a long tool input and a long tool result whose last words lie
# past the default caps, and messages that tagging labels.
python3 - "$dir" <<'PY'
import json, sys
folder = sys.argv[1]
filler = " ".join(["lorem"] * 400)
def line(kind, uuid, session, content):
    return json.dumps({"type": kind, "uuid": uuid, "sessionId": session, "timestamp": "2025-03-01T10:00:%02dZ" % len(uuid),
                       "cwd": "/home/u/proj", "message": {"role": kind, "content": content}})
with open(folder + "/s-1.jsonl", "w") as out:
    print(line("user", "u-1", "s-1", "How do I start the docker containers from python?"), file=out)
    print(line("assistant", "a-1x", "s-1", [{"type": "text", "text": "Let me look."},
        {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "echo " + filler + " marmotburrow"}}]), file=out)
    print(line("user", "u-2xx", "s-1", [{"type": "tool_result", "tool_use_id": "t1", "content": filler + " zebrafinch"}]), file=out)
with open(folder + "/s-2.jsonl", "w") as out:
    print(line("user", "u-3", "s-2", "Run ```python\nprint('docker')\n``` with kubernetes and git"), file=out)
    print(line("assistant", "a-3x", "s-2", "An error: docker compose failed; use ```bash\ngit status\n```"), file=out)
PY
# Older than the second of their indexing, so that only the settings send them
# to be read again.
touch -d '1 minute ago' "$dir"/*.jsonl

settings() {  # settings RESULT-CAP INPUT-CAP TAGGING EXCLUDE-PATTERN
  printf 'index:\n  enable_tagging: %s\nlimits:\n  tool_result_max_chars: %s\n  tool_input_max_chars: %s\nsearch:\n  exclude_patterns: [%s]\n' \
    "$3" "$1" "$2" "$4" >"$config"
}
answers() {
  local q
  for q in zebrafinch marmotburrow docker python lorem; do
    echo "== search $q"; "$bin" search "$q" --limit 20 --sort date-desc 2>&1
  done
  echo "== topics"; "$bin" topics 2>&1
  echo "== stats"; "$bin" stats 2>&1 | grep -v -e 'Cache size' -e 'Last updated'
}
read_again() { "$bin" -vv search nothingatall 2>&1 >/dev/null | grep -c 'Processing: '; }

settings 2000 200 true '"nomatchanywhere"'
"$bin" search nothingatall >/dev/null 2>&1
check "the pass after the first reads no log again" 0 "$(read_again)"

# Each row is the settings after the change and whether the cache file then
# loses its record of the settings.
rows=(
  "5000 200 true no"
  "2000 5000 true no"
  "2000 5000 false no"
  "2000 200 true forget"
)
for row in "${rows[@]}"; do
  read -r result input tagging forget <<<"$row"
  settings "$result" "$input" "$tagging" '"nomatchanywhere"'
  if [[ $forget == forget ]]; then
    python3 - "$cache" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    cache = json.load(f)
cache.pop("document_settings", None)
with open(sys.argv[1], "w") as f:
    json.dump(cache, f, indent=2)
PY
  fi
  "$bin" search nothingatall >/dev/null 2>"$home/err"
  if [[ $forget == forget ]]; then
    why="the settings their documents were made with were not recorded"
  else
    why="their documents were made with other settings: "
  fi
  check "[$row] the logs read again said" 1 \
    "$(grep -cF -- "Warning: 2 indexed logs were read again whole: $why" "$home/err")"
  check "[$row] and nothing else" 1 "$(wc -l <"$home/err")"
  answers >"$home/changed.txt"
  check "[$row] the pass after the change reads no log again" 0 "$(read_again)"
  "$bin" index rebuild >/dev/null 2>&1 || check "[$row] rebuild" 0 $?
  answers >"$home/rebuilt.txt"
  same_files "[$row] the answers after the change are not those of a rebuild" "$home/rebuilt.txt" "$home/changed.txt"
done

settings 2000 200 true '"other", "patterns"'
check "changed exclusions read no log again" 0 "$(read_again)"

# A server started with one settings file, a command-line search with
# another meanwhile, then the server's reindex.
settings 2000 200 true '"nomatchanywhere"'
"$bin" search nothingatall >/dev/null 2>&1
python3 - "$bin" "$config" <<'PY' || fails=$((fails + 1))
import json, subprocess, sys
bin, config = sys.argv[1:]
def call(server, n, tool, args):
    server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": n, "method": "tools/call",
                                   "params": {"name": tool, "arguments": args}}) + "\n")
    server.stdin.flush()
    return json.loads(server.stdout.readline())["result"]["content"][0]["text"]
server = subprocess.Popen([bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, bufsize=1)
server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize"}) + "\n")
server.stdin.flush()
server.stdout.readline()
with open(config) as f:
    text = f.read()
with open(config, "w") as f:
    f.write(text.replace("tool_result_max_chars: 2000", "tool_result_max_chars: 5000"))
subprocess.run([bin, "search", "nothingatall"], capture_output=True, check=True)
fails = []
reply = call(server, 1, "reindex", {})
expected = ("Incremental update: 0 stale + 0 new files reindexed; 2 indexed logs were read again whole: their "
            "documents were made with other settings: tool_result_max_chars is 2000 (was 5000)")
if reply != expected:
    fails.append(f"reindex reply: {reply!r}")
reply = call(server, 2, "reindex", {})
if reply != "Incremental update: 0 stale + 0 new files reindexed":
    fails.append(f"second reindex reply: {reply!r}")
found = call(server, 3, "search_conversations", {"query": "docker"})
if "read again" in found:
    fails.append(f"said again in a search: {found[:300]!r}")
server.stdin.close()
if server.wait(timeout=120) != 0:
    fails.append(f"server status {server.returncode}: {server.stderr.read().strip()}")
for f in fails:
    print("FAIL", f)
sys.exit(1 if fails else 0)
PY

if ((fails > 0)); then exit 1; fi
echo "all document settings checks passed"
