#!/usr/bin/env bash
# Many processes on one cache folder, with the real program:
#  - sixteen MCP servers started together on a HOME without an index all
#    start and find what the logs hold (one builds the index, the others
#    wait until that build has completed);
#  - a command-line search and an MCP server started while another process
#    builds the first index wait for it and answer from the whole index;
#  - while `index rebuild` builds a new index (stopped while it builds),
#    searches from the command line and from an MCP server that was already
#    running answer from the old one, and afterwards the server answers from
#    the new one.
source "$(dirname "$0")/support.bash" "$@"
# Starts wait for another process's first build up to 10 s; a slow machine
# (sixteen sanitizer builds of the program at once) may take longer.
export HYPERLINKS=0 THREADSEEK_FIRST_BUILD_WAIT_MS=240000

python3 - "$bin" "$home" "$here/../../../examples/logs" <<'PY'
import json, os, random, shutil, signal, subprocess, sys, threading, time

bin, home, examples = sys.argv[1:4]
cache = os.path.join(home, "cache", "threadseek")
fails = []

def request(id, method, params=None):
    r = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        r["params"] = params
    return json.dumps(r) + "\n"

def search_request(id, query):
    return request(id, "tools/call", {"name": "search_conversations", "arguments": {"query": query, "limit": 3}})

def write_logs(root, sessions, messages):
    """About 5 MB of logs of made-up words: enough for a rebuild that lasts."""
    rng = random.Random(7)
    words = [f"w{n}" for n in range(3000)] + ["docker", "compose", "kubectl", "postgres", "rust"]
    for s in range(sessions):
        folder = os.path.join(root, f"-home-dev-p{s % 5}")
        os.makedirs(folder, exist_ok=True)
        session = f"{s:08x}-0000-4000-8000-000000000000"
        with open(os.path.join(folder, session + ".jsonl"), "w") as f:
            for m in range(messages):
                role = "user" if m % 2 == 0 else "assistant"
                text = " ".join(rng.choice(words) for _ in range(120))
                f.write(json.dumps({"type": role, "uuid": f"{session}-{m}", "sessionId": session,
                                    "timestamp": f"2025-03-{1 + m % 28:02d}T10:{m % 60:02d}:00Z",
                                    "cwd": f"/home/dev/p{s % 5}",
                                    "message": {"role": role, "content": text}}) + "\n")

def tool_text(line):
    reply = json.loads(line)
    if "result" not in reply:
        return None, reply.get("error", {}).get("message", line)
    return reply["result"]["content"][0]["text"], None

# Sixteen servers at once, three times, each on a HOME without an index.
shutil.copytree(examples, os.path.join(home, ".tovran"))
wanted = request(0, "initialize") + search_request(1, "docker")
for round in range(3):
    shutil.rmtree(os.path.join(home, "cache"), ignore_errors=True)
    servers = [subprocess.Popen([bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(16)]
    for n, server in enumerate(servers):
        out, err = server.communicate(wanted, timeout=240)
        where = f"round {round} server {n}"
        if server.returncode != 0:
            fails.append(f"{where}: status {server.returncode}: {err.strip()}")
            continue
        lines = out.splitlines()
        if len(lines) != 2:
            fails.append(f"{where}: {len(lines)} replies")
            continue
        text, error = tool_text(lines[1])
        if error is not None:
            fails.append(f"{where}: {error}")
        elif "No results found." in text:
            fails.append(f"{where}: no results: {text[:200]}")

# A search and a server started while another process builds the first
# index. The builder is stopped as soon as its index exists (its meta.json
# is written at once, and the mark of a build in progress) and let go only
# once both wait for it: the search says so in its log, and the server sleeps
# between its looks at the folder (nothing else in a start sleeps before an
# index is open).
shutil.rmtree(os.path.join(home, ".tovran"))
shutil.rmtree(os.path.join(home, "cache"), ignore_errors=True)
write_logs(os.path.join(home, ".tovran", "projects"), sessions=10, messages=60)
cli_args = [bin, "search", "docker", "--limit", "3"]
builder = subprocess.Popen(cli_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
deadline = time.time() + 120
def building():
    return os.path.exists(os.path.join(cache, "meta.json")) and os.path.exists(os.path.join(cache, ".index-building"))
while not building() and builder.poll() is None and time.time() < deadline:
    time.sleep(0.001)
builder.send_signal(signal.SIGSTOP)
if not building():
    fails.append("the first build could not be caught while it ran")
searcher = subprocess.Popen([bin, "-vv"] + cli_args[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
server = subprocess.Popen([bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
server.stdin.write(request(0, "initialize") + search_request(1, "docker"))
server.stdin.close()
search_log = []
search_waits = threading.Event()
def read_search_log():
    for line in searcher.stderr:
        search_log.append(line)
        if "Waiting for the index another process is creating" in line:
            search_waits.set()
log_reader = threading.Thread(target=read_search_log)
log_reader.start()
def sleeping(pid):
    """Whether a thread of the process sleeps in clock_nanosleep (230) or nanosleep (35)."""
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                if f.read().split(" ", 1)[0] in ("230", "35"):
                    return True
    except OSError:
        pass
    return False
deadline = time.time() + 120
while not (search_waits.is_set() and sleeping(server.pid)) and time.time() < deadline:
    if searcher.poll() is not None or server.poll() is not None:
        break
    time.sleep(0.005)
if not search_waits.is_set():
    fails.append("the search started during the first build never said it waited for it")
if not sleeping(server.pid):
    fails.append("the server started during the first build was never seen waiting for it")
builder.send_signal(signal.SIGCONT)
built_out, built_err = builder.communicate(timeout=240)
search_out = searcher.stdout.read()
searcher.wait(timeout=240)
log_reader.join()
search_err = "".join(search_log)[-2000:]
server_out = server.stdout.read()
server.wait(timeout=240)
if builder.returncode != 0 or not built_out.startswith("Found 3 results"):
    fails.append(f"the building search: status {builder.returncode}: {built_out[:80]} {built_err.strip()}")
if searcher.returncode != 0 or search_out != built_out:
    fails.append(f"search during the first build: status {searcher.returncode}: {search_out[:80]} "
                 f"{search_err.strip()}")
lines = server_out.splitlines()
text, error = tool_text(lines[1]) if len(lines) == 2 else (None, f"{len(lines)} replies")
if error is not None or "No results found." in text or "still being built" in text:
    fails.append(f"server search during the first build: {error or text[:200]}")

# A rebuild of a bigger folder, with searches all along. A log written after
# the last pass, with a word of its own, is in the new index only: a search
# that finds the word reads the new index, one that does not, the old.
shutil.rmtree(os.path.join(home, ".tovran"))
shutil.rmtree(os.path.join(home, "cache"), ignore_errors=True)
write_logs(os.path.join(home, ".tovran", "projects"), sessions=40, messages=150)
subprocess.run([bin, "index", "rebuild"], check=True, stdout=subprocess.DEVNULL)

def cli_search(query="docker"):
    done = subprocess.run([bin, "search", query, "--limit", "3"], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()[:1], done.stderr.strip()

status, baseline, _ = cli_search()
if status != 0 or not baseline or not baseline[0].startswith("Found "):
    fails.append(f"search before the rebuild: {status} {baseline}")

server = subprocess.Popen([bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, bufsize=1)
server.stdin.write(request(0, "initialize"))
server.stdout.readline()
next_id = 1

def server_search(query="docker"):
    global next_id
    server.stdin.write(search_request(next_id, query))
    next_id += 1
    return tool_text(server.stdout.readline())

# After the server's start-up pass: only the rebuild indexes this log.
late = os.path.join(home, ".tovran", "projects", "-home-dev-late")
os.makedirs(late)
with open(os.path.join(late, "late-session.jsonl"), "w") as f:
    f.write(json.dumps({"type": "user", "uuid": "late-1", "sessionId": "late-session",
                        "timestamp": "2025-04-01T10:00:00Z", "cwd": "/home/dev/late",
                        "message": {"role": "user", "content": "quokkalate arrived after the last pass"}}) + "\n")
# Older than the others: the newest log is the live session, which the server
# leaves out of its results.
os.utime(os.path.join(late, "late-session.jsonl"), (1_600_000_000, 1_600_000_000))

def finds_late(text):
    return text is not None and "No results found." not in text and "quokkalate" in text

rebuild = subprocess.Popen([bin, "index", "rebuild"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
# The rebuild is stopped once it holds the lock and builds aside (its folder
# .rebuild is there), so the searches below surely run while it builds, and
# surely before its switch.
deadline = time.time() + 120
def building_aside():
    return os.path.exists(os.path.join(cache, ".rebuild"))
while not building_aside() and rebuild.poll() is None and time.time() < deadline:
    time.sleep(0.001)
rebuild.send_signal(signal.SIGSTOP)
if not building_aside():
    fails.append("the rebuild could not be caught while it built")
status, first, err = cli_search()
if status != 0 or first != baseline:
    fails.append(f"command-line search during the rebuild: status {status}, {first}, {err}")
if "another process is indexing" not in err:
    fails.append(f"command-line search during the rebuild ran its own pass: {err}")
status, first, err = cli_search("quokkalate")
if status != 0 or first != ["No results found."]:
    fails.append(f"command-line search during the rebuild read a new index: status {status}, {first}, {err}")
text, error = server_search()
if error is not None or "No results found." in text:
    fails.append(f"server search during the rebuild: {error or text[:80]}")
text, error = server_search("quokkalate")
if error is not None or finds_late(text):
    fails.append(f"server search during the rebuild read a new index: {error or text[:80]}")
rebuild.send_signal(signal.SIGCONT)
# And on while it ends: whichever index a search meets, it answers.
during = 0
while rebuild.poll() is None:
    status, first, err = cli_search()
    if status != 0 or first != baseline:
        fails.append(f"command-line search while the rebuild ends: status {status}, {first}, {err}")
    text, error = server_search()
    if error is not None or "No results found." in text:
        fails.append(f"server search while the rebuild ends: {error or text[:80]}")
    during += 1
out, err = rebuild.communicate()
if rebuild.returncode != 0:
    fails.append(f"rebuild failed: {err.strip()}")
# The server's reader follows the new meta.json (it polls it): it finds the
# late log within the bound, or it kept the old index.
deadline = time.time() + 60
while True:
    text, error = server_search("quokkalate")
    if error is not None or finds_late(text) or time.time() > deadline:
        break
    time.sleep(0.05)
if error is not None or not finds_late(text):
    fails.append(f"server search after the rebuild does not read the new index: {error or text[:80]}")
server.stdin.close()
if server.wait(timeout=60) != 0:
    fails.append(f"server status {server.returncode}: {server.stderr.read().strip()}")
if os.path.exists(os.path.join(cache, ".rebuild")):
    fails.append("the rebuild folder is left behind")

for f in fails[:20]:
    print("FAIL", f)
if fails:
    print(f"{len(fails)} failures")
    sys.exit(1)
print(f"all concurrency checks passed ({during} search rounds while the rebuild ended)")
PY
