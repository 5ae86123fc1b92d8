#!/usr/bin/env python3
"""A yardstick for the full rebuild: the same logs read, parsed and put in a
contentless SQLite FTS5 table of the message texts, on one thread.

    python3 bench/conversations/fts5_rebuild.py FOLDER [--runs 3]

Prints, per run, the wall and CPU seconds and the messages and text bytes
indexed, then the medians. The texts are taken the way the logs hold them
(a string, or the text, thinking and tool-result parts of a list), which is
close to what the indexer stores as a message's content.
"""

import argparse
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time


def block_text(block):
    if isinstance(block, str):
        return block
    if not isinstance(block, dict):
        return ""
    kind = block.get("type")
    if kind == "text":
        return block.get("text") or ""
    if kind == "thinking":
        return block.get("thinking") or ""
    if kind == "tool_result":
        inner = block.get("content")
        if isinstance(inner, list):
            return "\n".join(block_text(b) for b in inner)
        return inner if isinstance(inner, str) else ""
    if kind == "tool_use":
        return json.dumps(block.get("input", {}))
    return ""


def message_text(entry):
    message = entry.get("message")
    if not isinstance(message, dict):
        return ""
    content = message.get("content")
    if isinstance(content, list):
        return "\n".join(t for t in (block_text(b) for b in content) if t)
    return content if isinstance(content, str) else ""


def logs(folder):
    for root, _dirs, files in os.walk(folder, followlinks=True):
        for name in sorted(files):
            if name.endswith(".jsonl"):
                yield os.path.join(root, name)


def one_run(folder):
    with tempfile.TemporaryDirectory() as scratch:
        db = sqlite3.connect(os.path.join(scratch, "fts.db"))
        db.execute("PRAGMA journal_mode=OFF")
        db.execute("PRAGMA synchronous=OFF")
        db.execute("CREATE VIRTUAL TABLE messages USING fts5(content, content='')")
        start_wall, start_cpu = time.perf_counter(), time.process_time()
        count = 0
        text_bytes = 0
        with db:
            for path in sorted(logs(folder)):
                rows = []
                with open(path, "rb") as f:
                    for line in f:
                        try:
                            entry = json.loads(line)
                        except ValueError:
                            continue
                        if not isinstance(entry, dict) or entry.get("type") not in ("user", "assistant"):
                            continue
                        text = message_text(entry)
                        if text:
                            rows.append((text,))
                            text_bytes += len(text.encode("utf-8", "surrogatepass"))
                count += len(rows)
                db.executemany("INSERT INTO messages(content) VALUES (?)", rows)
        db.execute("INSERT INTO messages(messages) VALUES ('optimize')")
        db.commit()
        db.close()
        return time.perf_counter() - start_wall, time.process_time() - start_cpu, count, text_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not os.path.isdir(args.folder):
        sys.exit(f"error: {args.folder} is not a folder")
    walls, cpus = [], []
    for run in range(args.runs):
        wall, cpu, count, text_bytes = one_run(args.folder)
        walls.append(wall)
        cpus.append(cpu)
        print(f"run {run + 1}: {wall:.2f} s wall, {cpu:.2f} s CPU, {count} messages, {text_bytes / 1e6:.1f} MB of text")
    print(f"median: {statistics.median(walls):.2f} s wall, {statistics.median(cpus):.2f} s CPU, load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
