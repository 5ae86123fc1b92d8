#!/usr/bin/env bash
# What the program writes is private to the user whatever the umask: under
# umask 022 the cache folder (the index holds the text of every message),
# its files, the lock file, the settings folder and config.yaml are made
# 0700 and 0600; a cache folder left 0755 by an older version is closed on
# the next run, but one the user named in the settings keeps its mode.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
umask 022

# Every entry below $1 (itself included) whose mode is not 0700 for a folder
# and 0600 for a file: "mode path", one a line.
open_entries() {
  find "$1" \( -type d ! -perm 0700 -o -type f ! -perm 0600 \) -printf '%m %p\n' | sed "s|$home|~|"
}

one_message_log s1

"$bin" index rebuild >/dev/null; check "rebuild" 0 $?
"$bin" search docker >/dev/null; check "search" 0 $?
check "the cache is indexed" "yes" "$(compgen -G "$home/cache/threadseek/*.store" >/dev/null && echo yes || echo no)"
check "lock file made" "yes" "$([[ -f $home/cache/threadseek/index.lock ]] && echo yes || echo no)"
check "settings made" "yes" "$([[ -f $home/config/threadseek-mcp/config.yaml ]] && echo yes || echo no)"
check "private cache" "" "$(open_entries "$home/cache")"
check "private settings" "" "$(open_entries "$home/config")"
# Merges and rewrites of the cache keep it private.
printf '%s\n' '{"type":"user","uuid":"u-2","sessionId":"s2","timestamp":"2025-03-02T10:00:00Z","cwd":"/home/u/proj","message":{"role":"user","content":"docker again"}}' \
  >"$home/.tovran/projects/-home-u-proj/s2.jsonl"
"$bin" search docker >/dev/null; check "search after a new log" 0 $?
check "private cache after an update" "" "$(open_entries "$home/cache")"

# A cache folder that an older version left open is closed by the next run.
chmod 0755 "$home/cache/threadseek"
"$bin" stats >/dev/null; check "stats" 0 $?
check "old cache folder closed" "700" "$(stat -c %a "$home/cache/threadseek")"

# A cache folder the user named in the settings keeps its mode (a shared
# group folder, setgid included); what the program makes inside it is still
# private.
shared="$home/shared-cache"
mkdir -m 2775 "$shared"
chmod 2775 "$shared"
printf 'index:\n  cache_dir: %s\n' "$shared" >"$home/config/threadseek-mcp/config.yaml"
"$bin" index rebuild >/dev/null; check "rebuild into the chosen cache" 0 $?
"$bin" search docker >/dev/null; check "search the chosen cache" 0 $?
check "the chosen cache is indexed" "yes" "$(compgen -G "$shared/*.store" >/dev/null && echo yes || echo no)"
check "chosen cache folder keeps its mode" "2775" "$(stat -c %a "$shared")"
check "files in the chosen cache are private" "" "$(find "$shared" -mindepth 1 \( -type d ! -perm 0700 -o -type f ! -perm 0600 \) -printf '%m %p\n')"

if ((fails > 0)); then exit 1; fi
echo "all file mode checks passed"
