#!/usr/bin/env bash
# The reading commands as a person sees them, on the sample log folder
# (examples/logs as ~/.tovran of a temporary HOME): golden outputs of search,
# session, stats and topics, their exit statuses and error reports, output
# made safe from control characters in the logs, and "summary" and "install"
# against a fake `tovran` that records what it was given.
# UPDATE_GOLDEN=1 rewrites the golden files instead of comparing.
source "$(dirname "$0")/support.bash" "$@"
golden="$here/golden"
export HYPERLINKS=0
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$home/run"
cp -r "$examples" "$home/.tovran"

# Times and sizes of the cache change from run to run; the rest is fixed.
normalise() {
  sed -E -e "s|$home|~|g" \
    -e 's/(Last updated: )[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]+ UTC/\1<time>/' \
    -e 's/(Cache size: )[0-9.]+ MB/\1<size> MB/' \
    -e 's/\(updated: [0-9]{4}-[0-9]{2}-[0-9]{2}\)/(updated: <date>)/'
}

golden_check() {  # golden_check NAME ARGS...: status 0 and the output of the golden file
  local name="$1"; shift
  local out status
  out=$("$bin" "$@" 2>"$home/err" | normalise; exit "${PIPESTATUS[0]}")
  status=$?
  check "$name status" 0 "$status"
  check "$name stderr" "" "$(cat "$home/err")"
  if [[ -n "${UPDATE_GOLDEN:-}" ]]; then
    printf '%s\n' "$out" >"$golden/$name.txt"
  else
    check "$name output" "$(cat "$golden/$name.txt")" "$out"
  fi
}

fails_with() {  # fails_with NAME REPORT ARGS...: status 1 and the first line of the report
  local name="$1" report="$2"; shift 2
  "$bin" "$@" >"$home/out" 2>"$home/err"
  check "$name status" 1 $?
  check "$name report" "$report" "$(head -1 "$home/err")"
}

# Without a cache folder and with indexing at start-up switched off, the
# reading commands say where to start.
mkdir -p "$home/config/threadseek-mcp"
printf 'index:\n  auto_index_on_startup: false\n' >"$home/config/threadseek-mcp/config.yaml"
for cmd in search stats topics; do
  args=("$cmd"); [[ $cmd == search ]] && args+=(docker)
  out=$("$bin" "${args[@]}"); check "$cmd without index status" 0 $?
  check "$cmd without index" "Index not found. Please run 'threadseek index' first." "$out"
done
rm "$home/config/threadseek-mcp/config.yaml"

check "rebuild" "Index rebuild completed successfully." "$("$bin" index rebuild)"

golden_check search-docker-compose search "docker compose"
golden_check search-before-after search "docker compose" -B 1 --limit 1 --truncate 60
golden_check search-exclude search "docker kubectl" --exclude-project shop-api -C 0
golden_check search-exclude-pattern search "docker kubectl" --exclude-pattern shop -C 0
golden_check search-after search "docker kubectl rust" --after 2026-11-21 -A 0 -B 0
golden_check search-none search "zebrafish"
golden_check search-three search "docker kubectl rust" -C 0
golden_check session session 5f1c2a9e
golden_check session-full session 5f1c2a9e-3b7d-4c21-9e0a-7d2b1c4e8f30 --full
golden_check session-center session 5f1c2a9e --center 5f1c2a9e-0002 -C 1 --truncate 40
golden_check session-page session c47b9e2d --offset 1 --limit 2
golden_check stats stats
golden_check stats-project stats --project shop-api
golden_check topics topics
golden_check topics-limit topics --limit 1
golden_check topics-project topics --project infra
golden_check cache-info cache info

fails_with "bad after date" "Error: Invalid date '05/03/2024': use YYYY-MM-DD or ISO 8601" \
  search docker --after 05/03/2024 --before nope
fails_with "bad before date" "Error: Invalid date '05/03/2024': use YYYY-MM-DD or ISO 8601" \
  search docker --before 05/03/2024
fails_with "bad pattern" "Error: invalid exclude pattern '(unclosed'" search docker --exclude-pattern '(unclosed'
fails_with "long query" "Error: Query too long: 65537 bytes (at most 65536)" search "$(printf '%65537s' x)"
fails_with "many terms" "Error: Query has too many terms: 1025 (at most 1024)" search "$(printf 'w%d ' $(seq 1025))"
# An exclusion pattern that gives up on a result's folder leaves the result
# out and says so on standard error.
runaway='^((\w|\w|/|-)+)+\d$'
out=$("$bin" search "docker kubectl" --exclude-pattern "$runaway" -C 0 2>"$home/err"); check "runaway pattern status" 0 $?
check "runaway pattern" "No results found." "$out"
check "runaway pattern warning" \
  "Warning: exclude pattern '$runaway' gave up (match limit reached); the results it could not check were left out" \
  "$(cat "$home/err")"
fails_with "limit 0" "Error: invalid limit 0: at least one result must be asked for" search docker --limit 0
fails_with "unknown session" "Error: no messages found for session 00000000-dead" session 00000000-dead
printf '' >"$home/.tovran/projects/-home-dev-infra/empty-session.jsonl"
fails_with "empty session" "Error: no messages found for session empty-session" session empty-session
rm "$home/.tovran/projects/-home-dev-infra/empty-session.jsonl"

# A reader that takes nothing: no report, status 0.
"$bin" search docker 2>"$home/err" | head -0; check "closed pipe" "0 0" "${PIPESTATUS[*]}"
check "closed pipe stderr" "" "$(cat "$home/err")"

# Control characters in a log never reach the terminal, hyperlinks or not.
mkdir -p "$home/.tovran/projects/-home-dev-evil"
printf '%s\n' '{"type":"user","uuid":"e\u001b[31m-1","sessionId":"evil\u0007-s","timestamp":"2026-11-22T10:00:00Z","cwd":"/home/dev/evil\u001b]0;x\u0007","message":{"role":"user","content":"zebra \u001b]8;;http://x\u0007click\u001b]8;;\u0007 \u0008\u0008 stripes\ttab"}}' \
  >"$home/.tovran/projects/-home-dev-evil/evil.jsonl"
out=$("$bin" search zebra); check "evil search status" 0 $?
check "evil search has no escape" "0" "$(printf '%s' "$out" | tr -cd '\033\007\010' | wc -c)"
check "evil search content" "»  User: zebra click stripes tab" "$(printf '%s\n' "$out" | grep -a '»' | sed 's/\xef\xbf\xbd//g; s/  */ /g; s/^» /»  /')"
out=$("$bin" session 'evil'); check "evil session status" 0 $?
check "evil session has no escape" "0" "$(printf '%s' "$out" | tr -cd '\033\007\010' | wc -c)"
out=$(HYPERLINKS=1 "$bin" search zebra)
# With links, the only escapes are the OSC 8 openers and closers themselves.
check "evil links" "0" "$(printf '%s' "$out" | sed -E 's/\x1b\]8;;[^\x1b\x07]*\x1b\\//g' | tr -cd '\033\007\010' | wc -c)"
rm -r "$home/.tovran/projects/-home-dev-evil"

# A fake tovran on the search path records its arguments, folder and input.
fake="$home/fakebin"
mkdir -p "$fake"
cat >"$fake/tovran" <<'FAKE'
#!/bin/bash
log="$HOME/tovran-calls"
{ echo "call"; printf 'arg[%s]\n' "$@"; echo "cwd=$PWD"; echo "mode=$(stat -c %a .)"; echo "files=$(ls -A | wc -l)"; } >>"$log"
if [[ "$1" == "--print" && -n "${FAKE_NOREAD:-}" ]]; then
  echo "tovran: not reading" >&2
  echo "summary unread"
  exit "${FAKE_STATUS:-0}"
fi
if [[ "$1" == "--print" ]]; then
  cat >"$HOME/tovran-input"
  echo "summary of the session"
  exit "${FAKE_STATUS:-0}"
fi
if [[ "$2" == "remove" ]]; then exit "${FAKE_REMOVE_STATUS:-1}"; fi
exit "${FAKE_STATUS:-0}"
FAKE
chmod +x "$fake/tovran"
fakepath="$fake:/usr/bin:/bin"

out=$(PATH="$fakepath" "$bin" summary 5f1c2a9e); check "summary status" 0 $?
check "summary output" "summary of the session" "$out"
check "summary arguments" "call|arg[--print]|arg[--tools]|arg[]|arg[--no-session-persistence]|arg[--model]|arg[sprig]" \
  "$(head -7 "$home/tovran-calls" | paste -sd'|')"
check "summary jail" "cwd=$home/run/tovran-summary-jail-" "$(sed -n 8p "$home/tovran-calls" | sed -E 's/-[A-Za-z0-9]{6}$/-/')"
check "summary jail mode" "mode=700" "$(sed -n 9p "$home/tovran-calls")"
check "summary jail empty" "files=0" "$(sed -n 10p "$home/tovran-calls")"
check "summary jail removed" "" "$(ls -A "$home/run")"
if [[ -n "${UPDATE_GOLDEN:-}" ]]; then cp "$home/tovran-input" "$golden/summary-request.txt"; fi
check "summary request" "$(cat "$golden/summary-request.txt")" "$(cat "$home/tovran-input")"
rm -f "$home/tovran-calls"

FAKE_STATUS=2 PATH="$fakepath" "$bin" summary 5f1c2a9e >/dev/null 2>"$home/err"; check "summary child fails" 1 $?
check "summary child report" "Error: tovran exited with status: 2" "$(cat "$home/err")"
check "summary jail removed after failure" "" "$(ls -A "$home/run")"
PATH="/nonexistent" "$bin" summary 5f1c2a9e >/dev/null 2>"$home/err"; check "summary without tovran" 1 $?
check "summary without tovran report" "Error: tovran was not found on PATH" "$(paste -sd'|' "$home/err")"
check "summary jail removed without tovran" "" "$(ls -A "$home/run")"
# A tovran on the search path that cannot start (its interpreter is missing)
# is not said to be missing itself.
broken="$home/brokenbin"
mkdir -p "$broken"
printf '#!/nonexistent/interpreter\n' >"$broken/tovran"
chmod +x "$broken/tovran"
PATH="$broken:/usr/bin:/bin" "$bin" summary 5f1c2a9e >/dev/null 2>"$home/err"; check "summary broken tovran" 1 $?
check "summary broken tovran report" "Error: running tovran||Caused by:|    No such file or directory (os error 2)" \
  "$(paste -sd'|' "$home/err")"
# A request larger than a pipe holds, and a tovran that quits without reading
# it: its own exit status (and its standard error) say how it went.
mkdir -p "$home/.tovran/projects/-home-dev-big"
printf '{"type":"user","uuid":"big-1","sessionId":"big-session","timestamp":"2026-11-22T10:00:00Z","cwd":"/home/dev/big","message":{"role":"user","content":"%s"}}\n' \
  "$(head -c 300000 /dev/zero | tr '\0' 'a')" >"$home/.tovran/projects/-home-dev-big/big-session.jsonl"
FAKE_NOREAD=1 FAKE_STATUS=3 PATH="$fakepath" "$bin" summary big-session >/dev/null 2>"$home/err"
check "summary unread input, child fails" 1 $?
check "summary unread input, child fails: report" "tovran: not reading|Error: tovran exited with status: 3" \
  "$(paste -sd'|' "$home/err")"
out=$(FAKE_NOREAD=1 PATH="$fakepath" "$bin" summary big-session 2>/dev/null); check "summary unread input, child succeeds" 0 $?
check "summary unread input, child succeeds: output" "summary unread" "$out"
check "summary jail removed after unread input" "" "$(ls -A "$home/run")"
rm -r "$home/.tovran/projects/-home-dev-big"
XDG_RUNTIME_DIR="$home/missing" PATH="$fakepath" "$bin" summary 5f1c2a9e >/dev/null 2>"$home/err"
check "summary bad jail base" 1 $?
check "summary bad jail report" "Error: creating a jail directory in $home/missing" "$(head -1 "$home/err")"
fails_with "summary unknown session" "Error: no messages found for session 00000000-dead" summary 00000000-dead
rm -f "$home/tovran-calls"

exe=$(readlink -f "$bin")
out=$(PATH="$fakepath" "$bin" install 2>"$home/err"); check "install status" 0 $?
check "install output" "$exe" "$out"
check "install stderr" "" "$(cat "$home/err")"
check "install calls" "arg[mcp]|arg[remove]|arg[-s]|arg[user]|arg[threadseek]|arg[mcp]|arg[add]|arg[-s]|arg[user]|arg[threadseek]|arg[$exe]" \
  "$(grep '^arg' "$home/tovran-calls" | paste -sd'|')"
rm -f "$home/tovran-calls"
PATH="$fakepath" "$bin" install --project >/dev/null; check "install project status" 0 $?
check "install project scope" "arg[project]|arg[project]" "$(grep -E '^arg\[(user|project)\]' "$home/tovran-calls" | paste -sd'|')"
out=$(PATH="$fakepath" "$bin" -vvv install 2>&1 >/dev/null); check "install logs the removal at debug" "1" \
  "$(printf '%s\n' "$out" | grep -c 'tovran mcp remove exited with exit status: 1')"
FAKE_STATUS=3 PATH="$fakepath" "$bin" install >/dev/null 2>"$home/err"; check "install add fails" 1 $?
check "install add report" "Error: tovran mcp add failed" "$(cat "$home/err")"
PATH="/nonexistent" "$bin" install >/dev/null 2>"$home/err"; check "install without tovran" 1 $?
check "install without tovran logs" "1" "$(grep -c 'Could not run tovran mcp remove: No such file or directory (os error 2)' "$home/err")"
check "install without tovran report" "Error: running tovran mcp add" "$(grep '^Error' "$home/err")"

if ((fails > 0)); then exit 1; fi
echo "all command checks passed"
