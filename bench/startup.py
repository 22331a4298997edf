#!/usr/bin/env python3
"""Start-up benchmark: exec to the frame that shows a named item, and memory at that frame.

Each subject is a program that prints, through engine/first_frame_probe.h, one line
    drawn name=<item> monotonic_ns=<t> rss_kb=<kb> pss_kb=<kb>
when the frame showing the item has been swapped, then exits. The clock starts here, just
before the process is started (same CLOCK_MONOTONIC), so exec, dynamic loading and everything
the program does before that frame are inside the figure.

Subjects run interleaved: round r runs every subject once, in an order rotated by r (ABC, BCA,
CAB, ...), so a burst of load from the seven other people on this machine falls on all of them
alike. Prints one JSON object per subject on stdout:
    {"label", "ms": [..], "rss_kb": [..], "pss_kb": [..], "load": [before, after]}

    startup.py --rounds N [--warm W] --subject LABEL ITEM -- PROGRAM ARGS... [--subject ...]
Environment is passed through unchanged.
"""
import json
import os
import re
import subprocess
import sys
import time

LINE = re.compile(rb"drawn name=(\S+) monotonic_ns=(\d+) rss_kb=(-?\d+) pss_kb=(-?\d+)")
TIMEOUT_S = 60


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run_once(argv, item):
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out, _ = proc.communicate(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()  # our own child, by its PID
        proc.communicate()
        raise SystemExit(f"startup: {argv[0]} did not draw '{item}' within {TIMEOUT_S} s")
    m = LINE.search(out)
    if not m or m.group(1).decode() != item:
        raise SystemExit(f"startup: {argv[0]} ended (status {proc.returncode}) without drawing '{item}'")
    return (int(m.group(2)) - t0) / 1e6, int(m.group(3)), int(m.group(4))


def parse(args):
    rounds, warm, subjects = 9, 1, []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--rounds":
            rounds, i = int(args[i + 1]), i + 2
        elif a == "--warm":
            warm, i = int(args[i + 1]), i + 2
        elif a == "--subject":
            label, item = args[i + 1], args[i + 2]
            if args[i + 3] != "--":
                raise SystemExit("startup: --subject LABEL ITEM -- PROGRAM ARGS...")
            j = i + 4
            while j < len(args) and args[j] != "--subject":
                j += 1
            subjects.append({"label": label, "item": item, "argv": args[i + 4:j]})
            i = j
        else:
            raise SystemExit(f"startup: unknown argument {a}")
    if not subjects or rounds < 1:
        raise SystemExit(__doc__)
    return rounds, warm, subjects


def main():
    rounds, warm, subjects = parse(sys.argv[1:])
    # Warm the page cache and the shader/QML caches; these runs are not counted.
    for _ in range(warm):
        for s in subjects:
            run_once(s["argv"], s["item"])
    for s in subjects:
        s.update(ms=[], rss_kb=[], pss_kb=[])
    load_before = load_average()
    for r in range(rounds):
        k = r % len(subjects)
        for s in subjects[k:] + subjects[:k]:
            ms, rss, pss = run_once(s["argv"], s["item"])
            s["ms"].append(round(ms, 1))
            s["rss_kb"].append(rss)
            s["pss_kb"].append(pss)
    load_after = load_average()
    for s in subjects:
        print(json.dumps({"label": s["label"], "ms": s["ms"], "rss_kb": s["rss_kb"],
                          "pss_kb": s["pss_kb"], "load": [load_before, load_after]}))


if __name__ == "__main__":
    main()
