#!/usr/bin/env bash
# The program as a whole: exit statuses, the streams each path writes, the
# MCP server over pipes and the completion scripts in the real shells.
source "$(dirname "$0")/support.bash" "$@"

out=$("$bin" --version); check "version status" 0 $?
check "version text" "threadseek 1.7.0" "$out"
"$bin" search >/dev/null 2>"$home/err"; check "usage status" 2 $?
check "usage text" "error: the following required arguments were not provided:" "$(head -1 "$home/err")"
"$bin" cache >/dev/null 2>&1; check "cache alone" 2 $?
out=$("$bin" help search | head -1); check "help subcommand" "Search conversations (auto-indexes if needed)" "$out"

# completions: no settings written, nothing on standard error, quiet on a closed pipe.
"$bin" completions bash >"$home/c.bash" 2>"$home/err"; check "completions status" 0 $?
check "completions stderr" "" "$(cat "$home/err")"
check "no settings written" "no" "$([[ -e "$home/config/threadseek-mcp/config.yaml" ]] && echo yes || echo no)"
bash -n "$home/c.bash"; check "bash -n" 0 $?
if command -v zsh >/dev/null; then
  "$bin" completions zsh >"$home/c.zsh"; zsh -n "$home/c.zsh"; check "zsh -n" 0 $?
fi
if command -v fish >/dev/null; then
  "$bin" completions fish >"$home/c.fish"; fish --no-execute "$home/c.fish"; check "fish --no-execute" 0 $?
  out=$(fish -c "source $home/c.fish; complete -C 'threadseek sea'" | cut -f1)
  check "fish completes a subcommand" "search" "$out"
  out=$(fish -c "source $home/c.fish; complete -C 'threadseek search q --sort '" | cut -f1 | tr '\n' ' ')
  check "fish completes a value" "date-asc date-desc relevance " "$out"
fi
"$bin" completions zsh 2>"$home/err" | head -c 1 >/dev/null; check "closed pipe status" "0 0" "${PIPESTATUS[*]}"
check "closed pipe stderr" "" "$(cat "$home/err")"

# The MCP server: replies on standard output only, status 0 at the end of input.
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"tools/list"}' '' \
          '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
          '{"jsonrpc":"2.0","id":"x","method":"nope"}' | "$bin" -vv 2>"$home/err")
check "mcp status" 0 $?
check "mcp replies" 2 "$(printf '%s\n' "$reply" | wc -l)"
check "mcp unknown method" '{"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"Unknown method: nope"}}' \
  "$(printf '%s\n' "$reply" | tail -1)"
check "mcp stderr quiet" "" "$(cat "$home/err")"
check "settings written" "yes" "$([[ -e "$home/config/threadseek-mcp/config.yaml" ]] && echo yes || echo no)"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize"}' | "$bin" mcp >/dev/null; check "mcp subcommand" 0 $?
# A line that is not UTF-8 is a parse error like any other; the next is answered.
reply=$(printf '{"jsonrpc":"2.0","id":1,"method":"\xff"}\n{"jsonrpc":"2.0","id":2,"method":"ping"}\n' | "$bin" 2>/dev/null)
check "invalid utf-8 status" 0 $?
check "invalid utf-8 replies" '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid UTF-8 at line 1 column 35"}}
{"jsonrpc":"2.0","id":2,"result":{}}' "$reply"
# Closing standard output before a request: an error naming the broken pipe.
# (The reading end is closed before the server starts, so there is no race.)
python3 - "$bin" "$home/err" <<'PY'
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
with open(sys.argv[2], "wb") as err:
    done = subprocess.run([sys.argv[1]], input=b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n', stdout=w, stderr=err)
sys.exit(done.returncode)
PY
check "closed output status" 1 $?
check "closed output report" "Error: Broken pipe (os error 32)" "$(cat "$home/err")"

# Searching before there are any logs.
out=$("$bin" search q); check "search without logs" 0 $?
check "search without logs text" "No results found." "$out"
"$bin" search q --after soon >/dev/null 2>"$home/err"; check "search bad date" 1 $?
check "search bad date report" "Error: Invalid date 'soon': use YYYY-MM-DD or ISO 8601" "$(cat "$home/err")"

# The index and cache commands over a small log folder.
one_message_log s1
out=$("$bin" index status); check "status before" 0 $?
check "status heading" "Index Status" "$(printf '%s\n' "$out" | head -1)"
check "status lock" "Lock Status: Available" "$(printf '%s\n' "$out" | sed -n 3p)"
check "status never" "Last Updated: Never" "$(printf '%s\n' "$out" | grep 'Last Updated')"
check "index alone is status" "$out" "$("$bin" index)"
out=$("$bin" index rebuild); check "rebuild status" 0 $?
check "rebuild text" "Index rebuild completed successfully." "$out"
check "rebuild files" "Total Files: 1" "$("$bin" index status | grep 'Total Files')"
check "rebuild entries" "Total Entries: 1" "$("$bin" index status | grep 'Total Entries')"
out=$("$bin" index vacuum); check "vacuum status" 0 $?
check "vacuum text" "Vacuuming index by rebuilding...|Index rebuild completed successfully.|Index vacuum completed." \
  "$(printf '%s\n' "$out" | paste -sd'|')"
out=$(HYPERLINKS=0 "$bin" search docker); check "search status" 0 $?
check "search heading" "Found 1 results (-C 2):" "$(printf '%s\n' "$out" | head -1)"
check "search hit" "»  User: docker compose" "$(printf '%s\n' "$out" | tail -1)"
check "search context label" "Found 1 results (-B 1 -A 3):" "$(HYPERLINKS=0 "$bin" search docker -B 1 -A 3 | head -1)"
check "search excluded project" "No results found." "$("$bin" search docker --exclude-project proj)"
"$bin" search docker | head -c 0; check "search into a closed pipe" "0 0" "${PIPESTATUS[*]}"
out=$(HYPERLINKS=0 "$bin" session s1); check "session status" 0 $?
check "session line" "  [10:00:00] User: docker compose" "$(printf '%s\n' "$out" | grep 'User:')"
check "session note" "Use --full or --truncate 0 for complete content" "$(printf '%s\n' "$out" | tail -1)"
check "session full" "" "$("$bin" session s1 --full | grep 'Use --full')"
"$bin" session nope >/dev/null 2>"$home/err"; check "session unknown" 1 $?
out=$("$bin" cache info); check "cache info status" 0 $?
check "cache info files" "  Total files indexed: 1" "$(printf '%s\n' "$out" | sed -n 2p)"
check "cache info project" "  -home-u-proj - 1 files, 1 entries" "$(printf '%s\n' "$out" | grep ' - ' | cut -d'(' -f1 | sed 's/ $//')"
out=$("$bin" cache clear); check "cache clear status" 0 $?
check "cache clear text" "Cache cleared successfully. Run 'threadseek index' to rebuild." "$out"
check "cache clear keeps the lock file" "index.lock" "$(ls -A "$home/cache/threadseek" | grep -v cache-metadata.json)"
check "cache info after clear" "  Total files indexed: 0" "$("$bin" cache info | sed -n 2p)"
"$bin" cache clear >/dev/null; check "cache clear twice" 0 $?
# Another process holding the index lock.
lockfile="$home/cache/threadseek/index.lock"
flock -n "$lockfile" "$bin" cache clear >/dev/null 2>"$home/err"; check "cache clear while locked" 1 $?
check "cache clear busy report" "Error: acquiring Exclusive lock on $lockfile" "$(head -1 "$home/err")"
out=$(flock -n "$lockfile" "$bin" index status)
check "status while locked" "Lock Status: Locked by another process" "$(printf '%s\n' "$out" | sed -n 3p)"
check "status unable to read" "Index: Unable to read (acquiring Shared lock on $lockfile)" "$(printf '%s\n' "$out" | sed -n 4p)"
flock -n "$lockfile" "$bin" index rebuild >/dev/null 2>&1; check "rebuild while locked" 1 $?
"$bin" index status | head -1 >/dev/null; check "status into a closed pipe" "0 0" "${PIPESTATUS[*]}"

# A project moved to another disk and linked back is indexed and searched;
# links to "/", to the home folder and to a folder above the projects folder
# are not walked (each said once at warning level), so the rebuild is quick.
projects="$home/.tovran/projects"
mkdir -p "$home/disk2/-home-u-moved" "$projects"
printf '%s\n' '{"type":"user","uuid":"u-m","sessionId":"moved-1","timestamp":"2025-03-01T10:00:00Z","cwd":"/home/u/moved","message":{"role":"user","content":"zebrafish migration"}}' \
  >"$home/disk2/-home-u-moved/moved-1.jsonl"
ln -s "$home/disk2/-home-u-moved" "$projects/-home-u-moved"
ln -s / "$projects/root"; ln -s "$home" "$projects/home"; ln -s ../.. "$projects/up"
timeout 120 "$bin" -v index rebuild >/dev/null 2>"$home/err"; check "rebuild beside upward links" 0 $?
check "upward links said" "3" "$(grep -c 'Not following the folder link' "$home/err")"
out=$("$bin" search zebrafish 2>"$home/err"); check "linked-in project status" 0 $?
check "linked-in project found" "yes" "$(grep -q 'zebrafish migration' <<<"$out" && echo yes || echo no)"
rm "$projects/root" "$projects/home" "$projects/up" "$projects/-home-u-moved"

# A settings file that does not parse: the report with its cause, status 1.
printf 'index: [\n' >"$home/config/threadseek-mcp/config.yaml"
"$bin" stats >/dev/null 2>"$home/err"; check "bad settings status" 1 $?
check "bad settings report" "Caused by:" "$(sed -n 3p "$home/err")"

if ((fails > 0)); then exit 1; fi
echo "all start-up checks passed"
