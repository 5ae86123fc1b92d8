#!/usr/bin/env python3
"""Appends one user message to each named log, as the assistant does while it
works: a copy of the log's first record with a new uuid, a new time and a
text holding WORD, written with one write so a reader never sees half a line.

    append_line.py WORD LOG...
"""
import json
import os
import sys
import time
import uuid


def first_record(path):
    """The log's first record that is a JSON object (logs may hold damaged
    lines); a minimal one named after the file when there is none."""
    with open(path, "rb") as f:
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict):
                return record
    session = os.path.splitext(os.path.basename(path))[0]
    return {"sessionId": session, "cwd": "/home/dev/work"}


def append(path, word):
    record = first_record(path)
    # A log may open with a record that is no message (a summary, without a
    # session id): the line written is a message of the log's session.
    record.setdefault("sessionId", os.path.splitext(os.path.basename(path))[0])
    record.setdefault("cwd", "/home/dev/work")
    record["type"] = "user"
    record["uuid"] = str(uuid.uuid4())
    record["parentUuid"] = None
    record["timestamp"] = time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime())
    record["message"] = {"role": "user", "content": "appended while working: %s and a few more words" % word}
    line = (json.dumps(record) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


if __name__ == "__main__":
    word = sys.argv[1]
    for log in sys.argv[2:]:
        append(log, word)
