#!/usr/bin/env bash
# The program as a whole: exit statuses, the streams each path writes, the
# MCP server over pipes and the completion scripts in the real shells.
set -uo pipefail
bin="$1"
fails=0
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" NO_COLOR=1

check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" != "$3" ]]; then
    echo "FAIL $1: expected [$2] got [$3]"
    fails=$((fails + 1))
  fi
}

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
printf '{"jsonrpc":"2.0","id":1,"method":"\xff"}\n' | "$bin" >/dev/null 2>"$home/err"; check "invalid utf-8 status" 1 $?
check "invalid utf-8 report" "Error: stream did not contain valid UTF-8" "$(cat "$home/err")"
# Closing standard output before a request: an error naming the broken pipe.
(sleep 0.2; printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/list"}') | "$bin" 2>"$home/err" | true
check "closed output report" "Error: Broken pipe (os error 32)" "$(cat "$home/err")"

# Commands that need the conversation index say so, with status 1.
"$bin" search q >/dev/null 2>"$home/err"; check "search status" 1 $?
check "search report" "Error: the command 'search' is not available in this build yet: it needs the conversation index" \
  "$(cat "$home/err")"

# A settings file that does not parse: the report with its cause, status 1.
printf 'index: [\n' >"$home/config/threadseek-mcp/config.yaml"
"$bin" stats >/dev/null 2>"$home/err"; check "bad settings status" 1 $?
check "bad settings report" "Caused by:" "$(sed -n 3p "$home/err")"

if ((fails > 0)); then exit 1; fi
echo "all start-up checks passed"
