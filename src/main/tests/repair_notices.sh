#!/usr/bin/env bash
# Repairs and skipped logs are said at the default level, once:
#  - an index rebuilt because a segment file or meta.json was damaged, and a
#    damaged cache of indexed files, give one "Warning:" line on standard
#    error of the command that repaired them (standard output is unchanged),
#    and nothing on the next run; a damaged meta.json is named in a few words,
#    its whole error only in the -v log line;
#  - a log that cannot be read gives one line naming it on each run that
#    passes it (a search, which keeps its documents as they were, and
#    `index rebuild`, which leaves it out), and with -v only its log line;
#  - a folder of logs that can be listed but not searched (mode 444): the
#    session folder in it that cannot be read and its log that cannot be
#    examined give one "Warning:" line each, no log line, on each run (the
#    logs of a folder with many such give one line, and with -v a log line
#    each); the
#    MCP server says each once and neither counts the log as modified nor
#    writes a line on standard error; without a start-up pass, the look-up
#    of a session's log says the folder the same way;
#  - the MCP server says each as a "Note:" in the text of its next search,
#    and not again in the one after.
# The unreadable log is a file of mode 000. Root reads it all the same, so as
# root the program runs in a new user namespace without a mapping for root,
# where the process keeps its file owner but loses the right to override
# permissions (skipped when user namespaces are not available).
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
cp -r "$examples" "$home/.tovran"
cache="$home/cache/threadseek"
log="$home/.tovran/projects/-home-dev-shop-api/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41.jsonl"

lines() { if [[ -s "$1" ]]; then wc -l <"$1" | tr -d ' '; else echo 0; fi; }

# says NAME TEXT: the last command's stderr is exactly one line, holding TEXT.
says() {
  check "$1: lines on stderr" 1 "$(lines "$home/err")"
  if ! grep -qF -- "$2" "$home/err"; then
    echo "FAIL $1: no [$2] in:"
    sed 's/^/    /' "$home/err"
    fails=$((fails + 1))
  fi
}

# mcp_texts: the texts of two searches in one server, apart by a line "----".
mcp_texts() {
  printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize"}' \
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"docker"}}}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"docker"}}}' |
    "$@" mcp 2>"$home/mcp-err" |
    python3 -c '
import json, sys
replies = [json.loads(line) for line in sys.stdin]
print("\n----\n".join(r["result"]["content"][0]["text"] for r in replies[1:]))'
}

# server_says NAME TEXT CMD...: the first search's text notes TEXT once, the second not.
server_says() {
  local name="$1" text="$2"; shift 2
  local out first second
  out=$(mcp_texts "$@")
  first=${out%%----*}
  second=${out#*----}
  check "$name: notes in the first search" 1 "$(grep -cF -- "Note: $text" <<<"$first")"
  check "$name: notes in the second search" 0 "$(grep -cF -- "Note: " <<<"$second")"
  check "$name: the first search finds" "yes" "$(grep -q 'No results found' <<<"$first" && echo no || echo yes)"
}

"$bin" index rebuild >/dev/null 2>&1
expected=$("$bin" search docker 2>/dev/null)
check "search of the sound index" "Found" "${expected%% *}"
# The server notes each repair the same way: one of them is asked of it.
sound="$home/sound"
cp -a "$cache" "$sound"
restore() { rm -rf "$cache"; cp -a "$sound" "$cache"; }

damage_segment() {
  local term
  term=$(cd "$cache" && ls ./*.term | head -1)
  truncate -s 40 "$cache/$term"
}
damage_meta() { printf '{' >"$cache/meta.json"; }
# Cut short: the engine's error then holds nearly all of the file.
damage_cut_meta() { head -c -3 "$sound/meta.json" >"$cache/meta.json"; }
damage_cache() { printf '{"indexed_files": {' >"$cache/cache-metadata.json"; }

for damage in segment meta cut_meta cache; do
  if [[ $damage == cache ]]; then
    text="the cache of indexed files in $cache could not be read; the index was rebuilt from the logs: "
  else
    text="the index in $cache could not be read and was rebuilt from the logs: "
  fi
  restore
  "damage_$damage"
  out=$("$bin" search docker 2>"$home/err"); check "damaged $damage: status" 0 $?
  check "damaged $damage: stdout" "$expected" "$out"
  says "damaged $damage" "Warning: $text"
  if [[ $damage == *meta ]]; then
    # What is damaged, where, and that it was rebuilt; the details with -v.
    check "damaged $damage: the warning" "Warning: ${text}meta.json is damaged" "$(cat "$home/err")"
    restore
    "damage_$damage"
    "$bin" -v search docker >/dev/null 2>"$home/err"
    check "damaged $damage with -v: the details" 1 \
      "$(grep -c 'WARN Failed to validate index: .*meta.json.*Meta file cannot be deserialized\..*Rebuilding\.\.\.$' "$home/err")"
    check "damaged $damage with -v: no warning line" 0 "$(grep -c '^Warning: ' "$home/err")"
  fi
  if [[ $damage == segment ]]; then
    "$bin" search docker >/dev/null 2>"$home/err"
    check "damaged $damage: nothing on the next run" 0 "$(lines "$home/err")"
    restore
    "damage_$damage"
    server_says "damaged $damage (server)" "$text" "$bin"
  fi
done
restore

# --- A log that cannot be read ---
as_file_owner "the unreadable log"
if ((${#as_owner[@]} > 0)); then
  # A new message, so that the log is due for indexing.
  printf '%s\n' '{"parentUuid": null, "isSidechain": false, "cwd": "/home/dev/shop-api", "sessionId": "8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41", "type": "user", "message": {"role": "user", "content": "docker once more"}, "uuid": "8a3e6d10-0099-4000-8000-000000000099", "timestamp": "2026-11-22T10:00:00.000Z"}' >>"$log"
  chmod 000 "$log"
  # Indexed before: its documents stay, and the notice says so.
  kept="$log could not be read; the index keeps it as it was: "
  "${as_owner[@]}" search docker >"$home/out" 2>"$home/err"; check "unreadable log: status" 0 $?
  check "unreadable log: stdout" "Found" "$(head -c 5 "$home/out")"
  says "unreadable log" "Warning: $kept"
  # A rebuild leaves it out of the new index.
  text="$log could not be read and is left out of the index: "
  "${as_owner[@]}" -v search docker >/dev/null 2>"$home/err"
  check "unreadable log with -v: one line names it" 1 "$(grep -cF -- "$log" "$home/err")"
  check "unreadable log with -v: as a log line" 0 "$(grep -c '^Warning: ' "$home/err")"
  out=$("${as_owner[@]}" index rebuild 2>"$home/err"); check "unreadable log rebuild: status" 0 $?
  check "unreadable log rebuild: stdout" "Index rebuild completed successfully." "$out"
  says "unreadable log rebuild" "Warning: $text"
  server_says "unreadable log (server)" "$text" "${as_owner[@]}"
  chmod 644 "$log"

  # --- A folder that can be listed but not searched ---
  infra="$home/.tovran/projects/-home-dev-infra"
  session="c47b9e2d-1f6a-4d83-a5c0-3e8f7b2d9a16"
  folder_text="Skipped one unreadable path under $home/.tovran/projects: $infra/$session: Permission denied (os error 13)"
  log_text="$infra/$session.jsonl could not be read; the index keeps it as it was: Permission denied (os error 13)"
  "${as_owner[@]}" search docker >/dev/null 2>&1  # the grown log indexed
  chmod 444 "$infra"
  "${as_owner[@]}" search docker >"$home/out" 2>"$home/err"; check "unsearchable folder: status" 0 $?
  check "unsearchable folder: stdout" "Found" "$(head -c 5 "$home/out")"
  check "unsearchable folder: lines on stderr" 2 "$(lines "$home/err")"
  check "unsearchable folder: the folder's warning" 1 "$(grep -cxF -- "Warning: $folder_text" "$home/err")"
  check "unsearchable folder: the log's warning" 1 "$(grep -cxF -- "Warning: $log_text" "$home/err")"
  out=$(mcp_texts "${as_owner[@]}")
  first=${out%%----*}
  second=${out#*----}
  check "unsearchable folder (server): the folder noted" 1 "$(grep -cxF -- "Note: $folder_text." <<<"$first")"
  check "unsearchable folder (server): the log noted" 1 "$(grep -cxF -- "Note: $log_text." <<<"$first")"
  check "unsearchable folder (server): no stale note" 0 "$(grep -c 'index is stale' <<<"$out")"
  check "unsearchable folder (server): nothing noted again" 0 "$(grep -c 'Note: ' <<<"$second")"
  check "unsearchable folder (server): stderr" "" "$(cat "$home/mcp-err")"
  # Without a start-up pass, the look-up of a session's log says the folder.
  printf 'index:\n  auto_index_on_startup: false\n' >"$home/config/threadseek-mcp/config.yaml"
  "${as_owner[@]}" session 8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41 >/dev/null 2>"$home/err"
  check "unsearchable folder, session without a pass: status" 0 $?
  says "unsearchable folder, session without a pass" "Warning: $folder_text"
  rm "$home/config/threadseek-mcp/config.yaml"
  chmod 755 "$infra"

  # --- Many logs in a folder that can be listed but not searched ---
  many="$home/.tovran/projects/-home-dev-many"
  mkdir -p "$many"
  for i in $(seq 10 21); do
    sed "s/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e41/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e$i/g" "$log" \
      >"$many/8a3e6d10-92c4-4f5b-b1e7-0c9d2a7f6e$i.jsonl"
  done
  "${as_owner[@]}" search docker >/dev/null 2>&1  # indexed
  chmod 444 "$many"
  many_text="12 logs in $many could not be read; the index keeps them as they were: Permission denied (os error 13)"
  for run in 1 2; do
    "${as_owner[@]}" search docker >"$home/out" 2>"$home/err"; check "many unsearchable logs $run: status" 0 $?
    says "many unsearchable logs $run" "Warning: $many_text"
  done
  "${as_owner[@]}" -v search docker >/dev/null 2>"$home/err"
  check "many unsearchable logs with -v: each named" 12 "$(grep -c "Skipping $many/" "$home/err")"
  check "many unsearchable logs with -v: no warning line" 0 "$(grep -c '^Warning: ' "$home/err")"
  chmod 755 "$many"
  rm -r "$many"
fi

if ((fails > 0)); then exit 1; fi
echo "all repair notice checks passed"
