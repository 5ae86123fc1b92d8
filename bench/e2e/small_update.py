#!/usr/bin/env python3
"""Small updates end to end: what the first search after the assistant wrote
to its log costs, and whether the MCP server's memory stays flat. Run under a
private HOME whose .tovran points at a COPY of a log folder (lines are
appended to its logs). Prints one JSON object of figures in milliseconds
(MiB for memory).

    small_update.py cli  ROUNDS BIN...        search right after one appended line
                                              against the same search with nothing
                                              changed, binaries interleaved
    small_update.py mcp  ROUNDS BIN           reindex of 1 and of 10 changed logs
                                              through the server, and a search right
                                              after it that must see the new line
    small_update.py soak MINUTES BIN          searches, reads of distinct sessions,
                                              appends and reindexes for MINUTES; the
                                              server's anonymous memory sampled each
                                              round (smaps_rollup)
    small_update.py memory BIN                anonymous memory of a server after its
                                              start-up pass, fresh index and built one

The folder's logs are taken from $HOME/.tovran/projects in name order.
SMALL_UPDATE_STDERR=1 lets the server's standard error through.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from append_line import append  # noqa: E402

QUERY = "database migration"
SESSIONS_PER_ROUND = 5


def logs():
    root = os.path.join(os.environ["HOME"], ".tovran", "projects")
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".jsonl") and "subagents" not in folder:
                found.append(os.path.join(folder, name))
    found.sort()
    return found


def run_ms(argv):
    started = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - started) * 1000


def cli(rounds, bins):
    log = logs()[0]
    for b in bins:  # warm: the index is current and the tag scanner stored
        append(log, "warmup")
        run_ms([b, "search", QUERY])
        run_ms([b, "search", QUERY])
    times = {b: {"unchanged": [], "appended": []} for b in bins}
    for _ in range(rounds):
        for b in bins:
            times[b]["unchanged"].append(run_ms([b, "search", QUERY]))
            append(log, "w" + uuid.uuid4().hex[:10])
            times[b]["appended"].append(run_ms([b, "search", QUERY]))
    out = {}
    for i, b in enumerate(bins):
        u = statistics.median(times[b]["unchanged"])
        a = statistics.median(times[b]["appended"])
        out["bin%d" % i] = {"bin": b, "unchanged_ms": u, "appended_ms": a, "ratio": a / u}
    return out


class Server:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=None if os.environ.get("SMALL_UPDATE_STDERR") else subprocess.DEVNULL)
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                    "clientInfo": {"name": "small-update-bench", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def request(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("server ended")
            reply = json.loads(line)
            if reply.get("id") == rid:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply["result"]

    def tool(self, name, arguments):
        started = time.perf_counter()
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        ms = (time.perf_counter() - started) * 1000
        if result.get("isError"):
            raise RuntimeError("%s failed: %s" % (name, result["content"][0]["text"]))
        return ms, result["content"][0]["text"]

    def anon_mib(self):
        with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def append_keeping_time(log, word):
    """Appends `word` to `log` and dates it back: the log is changed (its size
    and time) but not the newest, so searches do not take it for the session
    in progress, whose results they leave out."""
    append(log, word)
    old = 1_600_000_000 + int(time.time()) % 1_000_000  # a time long past, another each call
    os.utime(log, (old, old))


def mcp(rounds, binary):
    all_logs = logs()
    server = Server(binary)
    server.tool("search_conversations", {"query": QUERY})  # the watch is set
    server.tool("reindex", {})
    one, ten, seen = [], [], 0
    # Single appends go to the first half of the logs, the ten to the second
    # half: a log the ten made new is never the one whose line is looked for
    # (the newest log is the session in progress, left out of results).
    half = len(all_logs) // 2
    for r in range(rounds):
        word = "w" + uuid.uuid4().hex[:12]
        append_keeping_time(all_logs[r % half], word)
        one.append(server.tool("reindex", {})[0])
        _, text = server.tool("search_conversations", {"query": word, "limit": 3})
        seen += word in text
        for k in range(10):
            append(all_logs[half + (r * 10 + k) % (len(all_logs) - half)], "w" + uuid.uuid4().hex[:12])
        ten.append(server.tool("reindex", {})[0])
    server.close()
    return {"reindex_1_ms": statistics.median(one), "reindex_10_ms": statistics.median(ten),
            "ratio_10_to_1": statistics.median(ten) / statistics.median(one), "rounds": rounds,
            "searches_seeing_new_line": seen}


def soak(minutes, binary):
    all_logs = logs()
    queries = ["database migration", "error handling", "docker compose", "unit tests", "performance"]
    # Every session in turn, each read whole and then a page of it: what the
    # server keeps of the sessions it read must not grow with their number.
    sessions = [os.path.splitext(os.path.basename(log))[0] for log in all_logs]
    server = Server(binary)
    samples = [(0.0, server.anon_mib())]
    started = time.monotonic()
    r = read = 0
    while time.monotonic() - started < minutes * 60:
        for q in queries:
            server.tool("search_conversations", {"query": q})
        for _ in range(SESSIONS_PER_ROUND):
            session = sessions[read % len(sessions)]
            server.tool("get_session_messages", {"session_id": session, "limit": 0})
            server.tool("get_session_messages", {"session_id": session, "offset": 10, "limit": 20})
            read += 1
        for k in range(3):
            append(all_logs[(r * 3 + k) % len(all_logs)], "w" + uuid.uuid4().hex[:12])
        server.tool("reindex", {})
        r += 1
        samples.append(((time.monotonic() - started) / 60, server.anon_mib()))
    server.close()
    values = [m for _, m in samples]
    # Flatness is judged after the first pass and the first few rounds have
    # settled: the last fifth against the second fifth of the run.
    n = len(values)
    early = statistics.median(values[n // 5: 2 * n // 5] or values)
    late = statistics.median(values[4 * n // 5:] or values)

    def median_between(lo, hi):
        inside = [m for t, m in samples if lo <= t < hi]
        return statistics.median(inside) if inside else float("nan")
    # Each minute's median, and for a long run its last ten minutes against
    # minutes 10-20, once the first pass and the first merges are long past.
    per_minute = [[k + 1, round(median_between(k, k + 1), 1)] for k in range(int(minutes + 0.999))]
    window = None
    if minutes >= 30:
        tenth, last = median_between(10, 20), median_between(minutes - 10, minutes + 1)
        window = {"minutes_10_20_mib": tenth, "last_10_mib": last, "last_to_10_20": last / tenth}
    return {"rounds": r, "sessions_read": read, "distinct_sessions": min(read, len(sessions)),
            "start_mib": values[0], "end_mib": values[-1], "early_mib": early, "late_mib": late,
            "max_mib": max(values), "late_to_early": late / early if early else float("nan"),
            "samples": [[round(t, 2), round(m, 1)] for t, m in samples[:: max(1, n // 40)]],
            "per_minute": per_minute, "window": window}


def memory(binary):
    """A server that builds the index against one started on the built index."""
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.join(os.environ["HOME"], ".cache")), "threadseek")
    shutil.rmtree(cache, ignore_errors=True)
    builder = Server(binary)
    builder.tool("search_conversations", {"query": QUERY})
    built = builder.anon_mib()
    builder.close()
    opener = Server(binary)
    opener.tool("search_conversations", {"query": QUERY})
    opened = opener.anon_mib()
    opener.close()
    return {"after_building_mib": built, "started_on_built_mib": opened, "difference_mib": built - opened}


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "cli":
        print(json.dumps(cli(int(sys.argv[2]), sys.argv[3:])))
    elif mode == "mcp":
        print(json.dumps(mcp(int(sys.argv[2]), sys.argv[3])))
    elif mode == "soak":
        print(json.dumps(soak(float(sys.argv[2]), sys.argv[3])))
    elif mode == "memory":
        print(json.dumps(memory(sys.argv[2])))
    else:
        sys.exit(__doc__)
