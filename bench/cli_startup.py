#!/usr/bin/env python3
"""The command-line client's start-up: exec to exit of each subject, with its peak RSS.

Subjects run one after another inside every round (interleaved, so a burst of load from the
other people on this machine falls on all of them alike), after warm-up runs that are not kept.
Each subject's time is from just before fork to its exit (exec, dynamic loading, the program's
own work and its exit), its memory the peak resident set the kernel reports at exit. The peak
comes from /usr/bin/time, a small program that forks and execs the subject: the kernel counts
in a child's peak the memory of the process it was forked from, and a Python interpreter's
would hide the subject's own. Prints one JSON object a line per subject:
    {"label", "ms": [..], "rss_kb": [..], "exit": [..], "load": [before, after]}

    cli_startup.py [--rounds N] [--warm N] --subject LABEL -- ARGV... [--subject ...]
"""
import json
import os
import subprocess
import sys
import time


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run_once(argv):
    read_end, write_end = os.pipe()
    try:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f"/dev/fd/{write_end}", *argv],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, pass_fds=(write_end,))
        elapsed_ms = (time.monotonic() - start) * 1000.0
        os.close(write_end)
        write_end = -1
        with os.fdopen(read_end) as f:
            read_end = -1
            rss_kb = int(f.read().split()[-1])
    finally:
        for fd in (read_end, write_end):
            if fd >= 0:
                os.close(fd)
    return elapsed_ms, rss_kb, proc.returncode


def parse(args):
    rounds, warm, subjects = 11, 2, []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--rounds":
            rounds = int(args[i + 1]); i += 2
        elif a == "--warm":
            warm = int(args[i + 1]); i += 2
        elif a == "--subject":
            label = args[i + 1]
            if args[i + 2] != "--":
                sys.exit("cli_startup.py: --subject LABEL -- ARGV...")
            j = i + 3
            while j < len(args) and args[j] != "--subject":
                j += 1
            subjects.append({"label": label, "argv": args[i + 3:j], "ms": [], "rss_kb": [], "exit": []})
            i = j
        else:
            sys.exit(f"cli_startup.py: unknown argument {a}")
    if not subjects:
        sys.exit("cli_startup.py: no subject")
    return rounds, warm, subjects


def main():
    rounds, warm, subjects = parse(sys.argv[1:])
    for _ in range(warm):
        for s in subjects:
            run_once(s["argv"])
    load_before = load_average()
    for _ in range(rounds):
        for s in subjects:
            ms, rss_kb, code = run_once(s["argv"])
            s["ms"].append(ms)
            s["rss_kb"].append(rss_kb)
            s["exit"].append(code)
    load_after = load_average()
    for s in subjects:
        print(json.dumps({"label": s["label"], "ms": s["ms"], "rss_kb": s["rss_kb"],
                          "exit": s["exit"], "load": [load_before, load_after]}))


if __name__ == "__main__":
    main()
