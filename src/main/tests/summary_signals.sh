#!/usr/bin/env bash
# An interrupted "summary": SIGTERM, SIGINT or SIGHUP while a (fake) tovran
# is still working is passed on to it; the program waits for it, removes the
# jail folder and then ends by that signal.
source "$(dirname "$0")/support.bash" "$@"
export HYPERLINKS=0
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$home/run"

one_message_log 5f1c2a9e
"$bin" index rebuild >/dev/null; check "rebuild" 0 $?

# A summary that takes its time; the process id written is the sleeper's.
fake="$home/fakebin"
mkdir -p "$fake"
cat >"$fake/tovran" <<'FAKE'
#!/bin/bash
cat >/dev/null
echo $$ >"$HOME/tovran-pid"
exec sleep "$FAKE_SLEEP"
FAKE
chmod +x "$fake/tovran"
fakepath="$fake:/usr/bin:/bin"

for sig in TERM INT HUP; do
  rm -f "$home/tovran-pid" "$home/tovran-calls"
  result=$(FAKE_SLEEP=60 PATH="$fakepath" python3 - "$bin" "$sig" "$home/tovran-pid" <<'PY'
import os, signal, subprocess, sys, time
program, name, pid_file = sys.argv[1], sys.argv[2], sys.argv[3]
child = subprocess.Popen([program, "summary", "5f1c2a9e"], stdout=subprocess.DEVNULL)
# The start-up indexing pass comes first; a loaded machine is slow.
deadline = time.time() + 240
while not os.path.exists(pid_file) or not open(pid_file).read().strip():
    if time.time() > deadline or child.poll() is not None:
        # Never leave it running into the next case.
        child.kill(); child.wait()
        print("no-child"); sys.exit()
    time.sleep(0.05)
tovran = int(open(pid_file).read())
child.send_signal(getattr(signal, "SIG" + name))
try:
    status = child.wait(timeout=30)
except subprocess.TimeoutExpired:
    child.kill(); child.wait(); status = "hung"
try:
    os.kill(tovran, 0)
    alive = "alive"
    os.kill(tovran, signal.SIGKILL)
except ProcessLookupError:
    alive = "gone"
print(status, alive)
PY
)
  check "summary SIG$sig" "-$(kill -l "$sig") gone" "$result"
  check "summary jail removed after SIG$sig" "" "$(ls -A "$home/run")"
done
rm -f "$home/tovran-pid" "$home/tovran-calls"

if ((fails > 0)); then exit 1; fi
echo "all summary signal checks passed"
