#!/usr/bin/env bash
# The program on a real terminal: an interactive bash on a pseudo-terminal
# runs "search" in the foreground, where the terminal is asked whether it
# shows hyperlinks (this terminal answers the query), and in the background
# ("threadseek search docker &"), where asking would stop the job with
# SIGTTOU: it must run to its end, without links.
source "$(dirname "$0")/support.bash" "$@"
export bin
unset HYPERLINKS

one_message_log s1
"$bin" index rebuild >/dev/null; check "rebuild" 0 $?

# run_in_pty COMMAND: the terminal's output while an interactive bash runs
# COMMAND and then prints its status; the terminal answers the primary
# device attributes query as a VT220 would.
run_in_pty() {
  python3 - "$1" <<'PY'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
os.write(fd, b"stty -echo; PS1='$ '\n")
os.write(fd, (sys.argv[1] + '; echo "status=$?"; echo "__DO""NE__"\n').encode())
out = b""
deadline = time.time() + 60
while time.time() < deadline and b"__DONE__" not in out:
    ready, _, _ = select.select([fd], [], [], 0.5)
    if not ready:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if b"\x1b[c" in chunk:
        os.write(fd, b"\x1b[?62;22c")
    out += chunk
os.write(fd, b"kill -9 %1 2>/dev/null; exit\n")
sys.stdout.buffer.write(out)
PY
}

out=$(run_in_pty '"$bin" search docker')
check "foreground status" 1 "$(grep -c 'status=0' <<<"$out")"
check "foreground result" 1 "$(grep -c 'Found 1 results' <<<"$out")"
check "foreground links" 1 "$([[ "$out" == *$'\e]8;;file://'* ]] && echo 1 || echo 0)"

out=$(run_in_pty '"$bin" search docker & wait $!')
check "background status" 1 "$(grep -c 'status=0' <<<"$out")"
check "background not stopped" 0 "$(grep -c 'Stopped' <<<"$out")"
check "background result" 1 "$(grep -c 'Found 1 results' <<<"$out")"
check "background without links" 0 "$([[ "$out" == *$'\e]8;;'* ]] && echo 1 || echo 0)"

if ((fails > 0)); then printf '%s\n' "$out" | cat -v | tail -20; exit 1; fi
echo "all terminal checks passed"
