"""The checks and waits every Python test of the beds shares.

check() prints one line per check ("ok: …" or "FAIL: …") and ends the run with exit code 1 at
the first failure, so a log reads as the list of what was proven up to the fault.
wait_until() polls a condition until it holds or a deadline passes and gives its last answer:
a test waits for the positive event it needs, never for a fixed time. check_within() is the two
together: the condition must hold before the deadline.
"""

import sys
import time


def check(condition, what):
    if not condition:
        print(f"FAIL: {what}", flush=True)
        sys.exit(1)
    print(f"ok: {what}", flush=True)


def wait_until(predicate, timeout, interval=0.1):
    """True as soon as predicate() holds, polled every `interval` s; its last answer at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())


def check_within(condition, timeout, what):
    """check(), once condition() holds, or as a failure when it does not within `timeout` s."""
    check(wait_until(condition, timeout, interval=0.05), what)
