#!/usr/bin/env bash
# A message of 2 MiB shown with a truncation length of 0 ("full content") is
# shown whole, its last word included, by the search command, the session
# command and the MCP tools search_conversations and get_session_messages;
# with a truncation length the result stays short.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
session=5f1c2a9e-0000-4000-8000-000000000001
mkdir -p "$home/.tovran/projects/-home-u-proj"
python3 - "$home/.tovran/projects/-home-u-proj/$session.jsonl" "$session" <<'PY'
import json, sys
path, session = sys.argv[1], sys.argv[2]
text = "alphastart " + "lorem ipsum dolor " * ((2 << 20) // 18) + "zebrafinale"
lines = [
    {"type": "user", "uuid": "u-1", "sessionId": session, "timestamp": "2025-03-01T10:00:00Z",
     "cwd": "/home/u/proj", "message": {"role": "user", "content": text}},
    {"type": "assistant", "uuid": "a-1", "sessionId": session, "timestamp": "2025-03-01T10:00:05Z",
     "cwd": "/home/u/proj", "message": {"role": "assistant", "content": "a short answer"}},
]
with open(path, "w") as f:
    for line in lines:
        f.write(json.dumps(line) + "\n")
PY

"$bin" index rebuild >/dev/null; check "rebuild" 0 $?

shows_last_word() {  # shows_last_word NAME EXPECTED(yes|no) FILE
  check "$1" "$2" "$(grep -q 'zebrafinale' "$3" && echo yes || echo no)"
}

"$bin" search alphastart --truncate 0 >"$home/out"; check "search --truncate 0" 0 $?
shows_last_word "search --truncate 0 shows the whole message" yes "$home/out"
"$bin" search alphastart >"$home/out"; check "search" 0 $?
shows_last_word "search with the default truncation stays short" no "$home/out"
check "search output is short" "yes" "$( (($(stat -c %s "$home/out") < 4096)) && echo yes || echo no)"
"$bin" session "$session" --full >"$home/out"; check "session --full" 0 $?
shows_last_word "session --full shows the whole message" yes "$home/out"

# The log is the newest, so the tool takes it for the session in progress
# unless asked to include it.
mcp() {  # mcp ARGUMENTS_JSON TOOL: the reply to one tool call
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"'"$2"'","arguments":'"$1"'}}' |
    "$bin" mcp 2>"$home/err" | grep '"id":2'
}
mcp '{"query":"alphastart","truncate_length":0,"include":["current_session"]}' search_conversations >"$home/out"
shows_last_word "search_conversations with truncate_length 0 shows the whole message" yes "$home/out"
mcp '{"query":"alphastart","include":["current_session"]}' search_conversations >"$home/out"
shows_last_word "search_conversations with the default truncation stays short" no "$home/out"
mcp '{"session_id":"'"$session"'","truncate_length":0}' get_session_messages >"$home/out"
shows_last_word "get_session_messages with truncate_length 0 shows the whole message" yes "$home/out"

if ((fails > 0)); then exit 1; fi
echo "all huge message checks passed"
