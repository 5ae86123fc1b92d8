#!/usr/bin/env python3
"""Prints the benchmark figures of a results folder against bench/targets.tsv.

    bench_table.py TARGETS RESULTS_DIR [--all] [--programs REGEX]

RESULTS_DIR holds one <program>.json per program (Google Benchmark JSON
output). The figure of a run is its median aggregate when the run was
repeated, else its single result. Exit status 0 whatever the figures are:
a missed target is reported, not a failure of the script.
"""
import json
import math
import os
import re
import sys

SI = {"": 1.0, "k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}
TIME = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0}


def parse_target(text, measure):
    m = re.fullmatch(r"\s*(>=|<=)\s*([0-9.eE+-]+)\s*([A-Za-zµ]*)\s*", text)
    if not m:
        raise ValueError(f"bad target {text!r}")
    op, number, unit = m.group(1), float(m.group(2)), m.group(3)
    if measure in ("time", "time/item"):
        if unit not in TIME:
            raise ValueError(f"target {text!r} needs a time unit (ns, us, ms, s)")
        return op, number * TIME[unit]
    if unit not in SI:
        raise ValueError(f"target {text!r}: unknown prefix {unit!r}")
    return op, number * SI[unit]


def load_runs(path):
    """run name -> the run's record (median aggregate preferred)."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b.get("name"))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        elif name not in runs or runs[name].get("run_type") != "aggregate":
            runs.setdefault(name, b)
    return runs


def figure(run, measure):
    """The measured value in base units (per second, seconds, or raw)."""
    if run.get("error_occurred"):
        return None
    if measure in ("items/s", "bytes/s"):
        return run.get("items_per_second" if measure == "items/s" else "bytes_per_second")
    if measure == "time":
        return run["real_time"] * TIME[run.get("time_unit", "ns")]
    if measure == "time/item":
        rate = run.get("items_per_second")
        return 1.0 / rate if rate else None
    if measure.startswith("counter:"):
        return run.get(measure[len("counter:"):])
    raise ValueError(f"unknown measure {measure!r}")


def show(value, measure):
    if value is None:
        return "-"
    if measure in ("time", "time/item"):
        for unit in ("s", "ms", "us", "ns"):
            if value >= TIME[unit] or unit == "ns":
                return f"{value / TIME[unit]:.3g} {unit}"
    if measure.startswith("counter:"):
        name = measure[len("counter:"):]
        if not name.endswith("/s"):
            return f"{value:.4g}"
        suffix = " " + name  # a rate counter such as bits/s
    else:
        suffix = "B/s" if measure == "bytes/s" else "/s"
    for prefix in ("G", "M", "k"):
        if value >= SI[prefix]:
            return f"{value / SI[prefix]:.3g} {prefix}{suffix.strip()}"
    return f"{value:.3g} {suffix.strip()}"


def main():
    argv = sys.argv[1:]
    show_all = "--all" in argv
    # --programs REGEX: only those programs were run; targets of the others
    # are left out rather than shown as not run.
    only = None
    if "--programs" in argv:
        at = argv.index("--programs")
        only = re.compile(argv[at + 1])
        del argv[at:at + 2]
    targets_path, results = [a for a in argv if not a.startswith("--")]
    targets = []
    with open(targets_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 5:
                sys.exit(f"{targets_path}:{number}: expected 5 tab-separated fields")
            program, pattern, measure, target, what = fields
            targets.append((program, re.compile(pattern), measure, parse_target(target, measure), target, what))

    programs = {}
    for entry in sorted(os.listdir(results)):
        if entry.endswith(".json"):
            try:
                programs[entry[:-5]] = load_runs(os.path.join(results, entry))
            except (OSError, ValueError) as error:
                print(f"warning: {entry}: {error}", file=sys.stderr)
                programs[entry[:-5]] = None

    rows = []
    used = set()
    for program, pattern, measure, (op, bound), target_text, what in targets:
        if only is not None and not only.search(program):
            continue
        runs = programs.get(program)
        if runs is None:
            rows.append((what, program, "-", "-", target_text, "not run"))
            continue
        matched = [name for name in runs if pattern.search(name)]
        if not matched:
            rows.append((what, program, "-", "-", target_text, "no such benchmark"))
        for name in matched:
            used.add((program, name))
            run = runs[name]
            value = figure(run, measure)
            if run.get("error_occurred"):
                status = "skipped: " + run.get("error_message", "")
            elif value is None:
                status = "no figure"
            else:
                ok = value >= bound if op == ">=" else value <= bound
                status = "met" if ok else "MISSED"
            rows.append((what, program, name, show(value, measure), target_text, status))
    others = 0
    for program, runs in programs.items():
        for name, run in (runs or {}).items():
            if (program, name) in used:
                continue
            others += 1
            if show_all:
                measure = "bytes/s" if "bytes_per_second" in run else ("items/s" if "items_per_second" in run else "time")
                status = ("skipped: " + run.get("error_message", "")) if run.get("error_occurred") else ""
                rows.append(("", program, name, show(figure(run, measure), measure), "", status))

    header = ("What", "Program", "Benchmark", "Figure (median)", "Target", "Status")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    missed = sum(1 for r in rows if r[5] == "MISSED")
    met = sum(1 for r in rows if r[5] == "met")
    print(f"\n{met} met, {missed} missed; {others} other results without a target"
          f"{'' if show_all else ' (BENCH_ALL=1 lists them)'}; raw output in {results}")


if __name__ == "__main__":
    main()
