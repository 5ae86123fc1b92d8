#!/usr/bin/env bash
# Where the program cannot write: results that cannot be written (a full
# disk) are an error with its cause for every command, and settings that
# cannot be written (an unwritable folder, a file where the folder should be)
# are replaced by the defaults with a warning, but settings that are there and
# cannot be examined are an error.
source "$(dirname "$0")/support.bash" "$@"

one_message_log s1
"$bin" index rebuild >/dev/null; check "rebuild" 0 $?

# Results that cannot be written (a full disk) are an error with its cause,
# whatever the command (a closed pipe stays quiet: startup.sh).
while IFS='|' read -r name args; do
  read -ra words <<<"$args"
  "$bin" "${words[@]}" >/dev/full 2>"$home/err"; check "$name into a full disk" 1 $?
  check "$name full disk report" "Error: failed printing to stdout||Caused by:|    No space left on device (os error 28)" \
    "$(paste -sd'|' "$home/err")"
done <<'CASES'
search|search docker
search without results|search nothing-like-this
index status|index status
cache info|cache info
stats|stats
session|session s1
completions|completions zsh
help|--help
version|--version
CASES

# Settings that cannot be written (a folder the user may not write, or a file
# where the folder should be) are no reason to fail: the defaults are used.
printf 'x' >"$home/not-a-folder"
for config_home in "$home/not-a-folder" /sys/threadseek-test; do
  out=$(XDG_CONFIG_HOME="$config_home" "$bin" search docker 2>"$home/err"); check "unwritable settings $config_home" 0 $?
  check "unwritable settings runs $config_home" "Found 1 results (-C 2):" "$(printf '%s\n' "$out" | head -1)"
  check "unwritable settings warning $config_home" "Warning: running on the default settings: creating $config_home/threadseek-mcp: " \
    "$(sed -E 's/(creating [^:]*: ).*/\1/' "$home/err")"
done
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"ping"}' | XDG_CONFIG_HOME="$home/not-a-folder" "$bin" 2>/dev/null)
check "unwritable settings mcp" 0 $?

# Settings that are there but cannot be examined (a folder on the way denies
# search) end the run with the error, never with the defaults: they may hold
# exclusions. Root passes every permission check, so that run takes an
# unprivileged id.
locked="$home/locked"
mkdir -p "$locked/threadseek-mcp"
printf 'search:\n  exclude_patterns: [proj]\n' >"$locked/threadseek-mcp/config.yaml"
chmod 0755 "$home" "$locked"
chmod 0 "$locked/threadseek-mcp"
as_user=()
if ((EUID == 0)); then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
XDG_CONFIG_HOME="$locked" "${as_user[@]}" "$bin" search docker >"$home/out" 2>"$home/err"
check "settings behind a closed folder" 1 $?
check "settings behind a closed folder error" "Error: reading $locked/threadseek-mcp/config.yaml" "$(head -1 "$home/err")"
check "settings behind a closed folder: no results" "" "$(cat "$home/out")"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"ping"}' | XDG_CONFIG_HOME="$locked" "${as_user[@]}" "$bin" >/dev/null 2>&1
check "settings behind a closed folder mcp" 1 $?
chmod 0700 "$locked/threadseek-mcp"

if ((fails > 0)); then exit 1; fi
echo "all unwritable output checks passed"
