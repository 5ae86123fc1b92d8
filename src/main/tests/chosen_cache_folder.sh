#!/usr/bin/env bash
# A cache folder named by the setting `cache_dir` may hold the user's own
# files: every way of emptying it (index rebuild, in place and built aside,
# index vacuum, cache clear, the start-up pass over an index it cannot read,
# the MCP tool reindex with full) removes only what the program made there,
# and the index still answers afterwards. The default folder, which the
# program makes, is still emptied whole.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
one_message_log s-1
chosen="$home/mine"
mkdir -p "$chosen/notes/deeper" "$home/config/threadseek-mcp"
echo "keep me" >"$chosen/user-notes.txt"
echo "deep" >"$chosen/notes/deeper/inner.txt"
# Names close to the program's own, that are not.
echo "x" >"$chosen/meta.json.bak"
echo "y" >"$chosen/cache-metadata.json.tmp"
mkdir "$chosen/meta.json.d"
ln -s user-notes.txt "$chosen/link-to-notes"
printf 'index:\n  cache_dir: %s\n' "$chosen" >"$home/config/threadseek-mcp/config.yaml"

users_files() {
  (cd "$chosen" && find user-notes.txt notes meta.json.bak cache-metadata.json.tmp meta.json.d link-to-notes | sort &&
    cat user-notes.txt notes/deeper/inner.txt meta.json.bak cache-metadata.json.tmp) 2>&1 | paste -sd'|'
}
expected=$(users_files)
found() { "$bin" search "docker compose" 2>&1 | grep -c '^Found 1 results'; }

after() {  # after NAME STATUS: the user's files are all there, and the index answers
  check "$1 status" 0 "$2"
  check "$1 keeps the user's files" "$expected" "$(users_files)"
  check "$1 then finds" 1 "$(found)"
}

"$bin" index rebuild >"$home/out" 2>&1
after "rebuild in place" $?
check "rebuild in place made the index" "yes" "$([[ -f $chosen/meta.json ]] && echo yes)"
"$bin" index rebuild >"$home/out" 2>&1
after "rebuild built aside" $?
check "rebuild built aside leaves no rebuild folder" "" "$(ls -A "$chosen" | grep -x .rebuild)"
"$bin" index vacuum >"$home/out" 2>&1
after "vacuum" $?

"$bin" cache clear >"$home/out" 2>&1
status=$?
check "cache clear status" 0 "$status"
check "cache clear keeps the user's files" "$expected" "$(users_files)"
check "cache clear removes the index" "" "$(ls -A "$chosen" | grep -x meta.json)"
check "cache clear leaves an empty cache" "yes" "$([[ -f $chosen/cache-metadata.json ]] && echo yes)"
check "cache clear then finds" 1 "$(found)"

echo "not an index" >"$chosen/meta.json"
"$bin" search "docker compose" >"$home/out" 2>&1
after "start-up pass over an unreadable index" $?
check "start-up pass says it rebuilt" 1 "$(grep -c 'could not be read and was rebuilt' "$home/out")"

printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"0"}}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"reindex","arguments":{"full":true}}}' |
  "$bin" >"$home/out" 2>"$home/err"
after "MCP full reindex" $?
check "MCP full reindex answer" 1 "$(grep -c '"text":"Full rebuild complete"' "$home/out")"

# The default folder is the program's: a stray entry there goes with the rest.
rm "$home/config/threadseek-mcp/config.yaml"
"$bin" index rebuild >/dev/null 2>&1
mkdir -p "$home/cache/threadseek/stray"
echo "z" >"$home/cache/threadseek/stray.txt"
"$bin" cache clear >/dev/null 2>&1
check "default folder cache clear status" 0 $?
check "default folder emptied whole" "cache-metadata.json|index.lock" "$(ls -A "$home/cache/threadseek" | sort | paste -sd'|')"

if ((fails > 0)); then exit 1; fi
echo "all chosen cache folder checks passed"
