#!/usr/bin/env bash
# Processes that find the index lock held by another process, with the real
# program. The test holds the lock itself (flock on index.lock, as a pass
# does), so the interleaving is forced, not left to timing:
#  - on a damaged index (a truncated .idx, a zeroed meta.json, a truncated
#    cache of indexed files), four searches and four MCP servers started
#    together wait for the holder; once it lets go, one of them repairs and
#    the others wait for that repair: all answer from the repaired index,
#    and no server ends at its start;
#  - a server that gave up waiting for a repair still starts: its searches
#    say that another process is repairing until the lock is free, and
#    answer once the index has been repaired;
#  - a search on a sound index while the lock is held answers from the index
#    as it is, with one note on standard error and the same standard output.
source "$(dirname "$0")/support.bash" "$@"
# Starts wait for another process's repair up to 10 s; a loaded machine
# (eight sanitizer builds of the program at once) may take longer.
export HYPERLINKS=0 THREADSEEK_FIRST_BUILD_WAIT_MS=240000
cp -r "$examples" "$home/.tovran"
"$bin" index rebuild >/dev/null; check "rebuild" 0 $?

python3 - "$bin" "$home" <<'PY'
import fcntl, json, os, shutil, subprocess, sys, time

bin, home = sys.argv[1:3]
cache = os.path.join(home, "cache", "threadseek")
sound = os.path.join(home, "sound")
shutil.copytree(cache, sound, symlinks=True)
fails = []
search = [bin, "search", "docker", "--limit", "3"]
baseline = subprocess.run(search, capture_output=True, text=True)
if baseline.returncode != 0 or not baseline.stdout.startswith("Found "):
    fails.append(f"baseline search: {baseline.returncode} {baseline.stdout[:80]} {baseline.stderr.strip()}")
NOTE = "Note: another process is indexing; results may not include the latest changes"

def restore():
    shutil.rmtree(cache)
    shutil.copytree(sound, cache, symlinks=True)

def hold_lock():
    fd = os.open(os.path.join(cache, "index.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd

def requests(*calls):
    lines = [{"jsonrpc": "2.0", "id": 0, "method": "initialize"}]
    for n, (tool, args) in enumerate(calls, 1):
        lines.append({"jsonrpc": "2.0", "id": n, "method": "tools/call", "params": {"name": tool, "arguments": args}})
    return "".join(json.dumps(line) + "\n" for line in lines)

def reply_text(line):
    reply = json.loads(line)
    if "result" not in reply:
        return "error: " + reply.get("error", {}).get("message", line)
    return reply["result"]["content"][0]["text"]

def damage(kind):
    names = sorted(os.listdir(cache))
    if kind == "truncated .idx":
        path = os.path.join(cache, next(n for n in names if n.endswith(".idx")))
        os.truncate(path, os.path.getsize(path) // 2)
    elif kind == "zeroed meta.json":
        path = os.path.join(cache, "meta.json")
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.write(b"\0" * size)
    else:
        path = os.path.join(cache, "cache-metadata.json")
        os.truncate(path, os.path.getsize(path) // 2)

def wait_for(what, test, bound=120):
    deadline = time.time() + bound
    while not test():
        if time.time() > deadline:
            fails.append(f"{what}: not within {bound} s")
            return False
        time.sleep(0.01)
    return True

# --- Several processes on a damaged index while another holds the lock ---
search_call = ("search_conversations", {"query": "docker", "limit": 3})
for kind in ["truncated .idx", "zeroed meta.json", "truncated cache"]:
    restore()
    damage(kind)
    held = hold_lock()
    errs = [open(os.path.join(home, f"err{n}"), "w+") for n in range(4)]
    cli = [subprocess.Popen([bin, "-vv"] + search[1:], stdout=subprocess.PIPE, stderr=errs[n], text=True)
           for n in range(4)]
    servers = [subprocess.Popen([bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for server in servers:
        try:
            server.stdin.write(requests(search_call))
            server.stdin.flush()
        except BrokenPipeError:
            pass  # it ended already: said below
    # The searches say that they wait; the servers, which log errors only,
    # must still be running then, unanswered.
    def all_waiting():
        return all("Waiting for the index another process is" in open(e.name).read() or p.poll() is not None
                   for e, p in zip(errs, cli))
    wait_for(f"{kind}: the searches wait", all_waiting)
    for n, p in enumerate(cli):
        if p.poll() is not None:
            fails.append(f"{kind}: search {n} ended while the lock was held: {p.returncode} "
                         f"{open(errs[n].name).read().strip()[-300:]}")
    for n, server in enumerate(servers):
        if server.poll() is not None:
            fails.append(f"{kind}: server {n} ended while the lock was held: {server.returncode} "
                         f"{server.stderr.read().strip()}")
    os.close(held)
    for n, p in enumerate(cli):
        out, _ = p.communicate(timeout=240)
        err = open(errs[n].name).read()
        if p.returncode != 0 or out != baseline.stdout:
            fails.append(f"{kind}: search {n}: status {p.returncode}: {out[:80]} {err.strip()[-300:]}")
    for n, server in enumerate(servers):
        try:
            out, err = server.communicate("", timeout=240)
        except BrokenPipeError:
            out, err = server.stdout.read(), server.stderr.read()
            server.wait(timeout=240)
        lines = out.splitlines()
        if server.returncode != 0 or len(lines) != 2:
            fails.append(f"{kind}: server {n}: status {server.returncode}, {len(lines)} replies: {err.strip()}")
            continue
        text = reply_text(lines[1])
        if text.startswith("error: ") or "No results found." in text:
            fails.append(f"{kind}: server {n}: {text[:200]}")

# --- A server that gave up waiting for a repair ---
restore()
damage("truncated .idx")
held = hold_lock()
server = subprocess.Popen([bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, bufsize=1, env=dict(os.environ, THREADSEEK_FIRST_BUILD_WAIT_MS="0"))
try:
    server.stdin.write(requests(search_call))
    server.stdin.flush()
except BrokenPipeError:
    pass
got = [server.stdout.readline(), server.stdout.readline()]
os.close(held)
if not got[1] or not reply_text(got[1]).startswith("error: another process is repairing the index in "):
    fails.append(f"server started during a repair: {got} {server.stderr.read().strip() if not got[1] else ''}")
    server.kill()
    server.wait()
    for f in fails[:20]:
        print("FAIL", f)
    sys.exit(1)
# Nobody repairs meanwhile: the search says what to do. A command-line
# search repairs it, and the server answers after it.
server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                               "params": {"name": search_call[0], "arguments": search_call[1]}}) + "\n")
text = reply_text(server.stdout.readline())
if "is damaged: run `threadseek index rebuild`" not in text:
    fails.append(f"server search of a damaged index with the lock free: {text[:200]}")
repaired = subprocess.run(search, capture_output=True, text=True)
if repaired.returncode != 0 or repaired.stdout != baseline.stdout:
    fails.append(f"search that repairs: {repaired.returncode} {repaired.stderr.strip()}")
server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                               "params": {"name": search_call[0], "arguments": search_call[1]}}) + "\n")
text = reply_text(server.stdout.readline())
if text.startswith("error: ") or "No results found." in text:
    fails.append(f"server search after the repair: {text[:200]}")
server.stdin.close()
if server.wait(timeout=120) != 0:
    fails.append(f"server status {server.returncode}: {server.stderr.read().strip()}")

# --- A search while another process holds the lock of a sound index ---
restore()
held = hold_lock()
busy = subprocess.run(search, capture_output=True, text=True)
os.close(held)
if busy.returncode != 0 or busy.stdout != baseline.stdout:
    fails.append(f"search while the lock is held: {busy.returncode} {busy.stdout[:80]}")
if busy.stderr != NOTE + "\n":
    fails.append(f"search while the lock is held, stderr: [{busy.stderr.strip()}]")
free = subprocess.run(search, capture_output=True, text=True)
if free.returncode != 0 or free.stdout != baseline.stdout or free.stderr != "":
    fails.append(f"search with the lock free: {free.returncode} [{free.stderr.strip()}]")

for f in fails[:20]:
    print("FAIL", f[:400])
if fails:
    print(f"{len(fails)} failures")
    sys.exit(1)
PY
check "busy index checks" 0 $?

if ((fails > 0)); then exit 1; fi
echo "all busy-index checks passed"
