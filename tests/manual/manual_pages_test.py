#!/usr/bin/env python3
"""Each program's manual page says what its --help says, and its parser takes what both list.

    manual_pages_test.py BIN_DIR MAN_DIR

For merlon_vpn(1), merlon-vpn-cli(1) and merlon-tunneld(8), as the build renders them:
  - man reads the page without a warning (groff's own checks, as lintian runs them);
  - the options the page lists are exactly those the program's --help lists, and the options
    kept for tests and benchmarks are in neither;
  - where the program parses its options before anything else (the command-line client, the
    helper), each listed option is one it accepts.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

bin_dir, man_dir = sys.argv[1], sys.argv[2]

# program, section, options kept out of the manual, how to ask whether an option is accepted
PROGRAMS = [
    ("merlon_vpn", 1, {"--bench-drawn"}, None),
    ("merlon-vpn-cli", 1, {"--backend-url", "--api-url", "--anon-key"}, "cli"),
    ("merlon-tunneld", 8, {"--kernel-link-kind"}, "tunneld"),
]
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*[a-z]")
failures = []


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)
        if detail:
            print(detail)


def rendered(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="100", MAN_KEEP_FORMATTING="")
    run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True,
                         text=True, env=env, check=False)
    return run.returncode, re.sub(r".\x08", "", run.stdout), run.stderr


def long_term_values(text):
    """The options named in the term column of a help or a page (value names after them)."""
    return set(OPTION.findall(text))


if not shutil.which("man"):
    print("skipped: man is not installed")
    sys.exit(77)

with tempfile.TemporaryDirectory(prefix="merlon-man-") as home:
    for program, section, hidden, accepts in PROGRAMS:
        binary = os.path.join(bin_dir, program)
        page = os.path.join(man_dir, f"{program}.{section}.gz")
        help_run = subprocess.run([binary, "--help"], capture_output=True, text=True, check=False,
                                  env=dict(os.environ, HOME=home))
        check(f"{program} --help succeeds", help_run.returncode == 0, help_run.stderr)
        rc, text, warnings = rendered(page)
        check(f"man reads {program}({section}) without a warning", rc == 0 and not warnings.strip(), warnings)
        with gzip.open(page, "rt", encoding="utf-8") as f:
            check(f"{program}({section}) has its name and section in its title line",
                  f.readline().startswith(f'.TH "{program.upper()}" "{section}"'))
        in_help, in_page = long_term_values(help_run.stdout), long_term_values(text)
        check(f"{program}: the page lists the options --help lists", in_help == in_page,
              f"only in --help: {sorted(in_help - in_page)}; only in the page: {sorted(in_page - in_help)}")
        check(f"{program}: options for tests stay out of both", not (hidden & (in_help | in_page)),
              str(sorted(hidden & (in_help | in_page))))
        if accepts is None:
            continue
        # Each option with a value (any value) or alone, then --version: a known option lets the
        # parser reach --version (exit 0); an unknown one is a usage error (exit 2).
        value_after = set(re.findall(r"(--[a-z-]+) [A-Z]+", help_run.stdout))
        for option in sorted(in_page - {"--help", "--version"}):
            args = [option, "x"] if option in value_after else [option]
            if accepts == "cli":
                args = ["status"] + args
            run = subprocess.run([binary] + args + ["--version"], capture_output=True, text=True,
                                 check=False, env=dict(os.environ, HOME=home))
            check(f"{program} accepts {option}", run.returncode == 0 and program in run.stdout,
                  run.stdout + run.stderr)

sys.exit(1 if failures else 0)
