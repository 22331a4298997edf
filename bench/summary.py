#!/usr/bin/env python3
"""Prints the summary table of bench/run from its results file (one JSON object a line):
    {"figure", "unit", "app": [samples], "ref": [samples] | null, "ref_name",
     "goal": number | null, "goal_kind": "ratio" | "max" | "plus", "load": [before, after]}
Cells are "median [min–max] unit". A ratio is the median of the per-round ratios (app and
reference ran in the same round, interleaved) with their range; "goal" is met when the median
ratio (for "max", the app's median; for "plus", the median of the per-round differences
app − reference, in the row's unit) is at or below it, and its cell says met or NOT met with that
figure (a row whose figure is missing is not met).

    summary.py RESULTS
"""
import json
import statistics
import sys


def fmt(x, unit):
    if unit == "MiB":
        return f"{x:.1f}"
    return f"{x:.0f}" if x >= 100 else f"{x:.1f}"


def cell(samples, unit):
    if not samples:
        return "n/a"
    m = statistics.median(samples)
    if len(samples) == 1:
        return f"{fmt(m, unit)} {unit}"
    return f"{fmt(m, unit)} [{fmt(min(samples), unit)}–{fmt(max(samples), unit)}] {unit}"


def main():
    rows = []
    with open(sys.argv[1]) as f:
        for line in f:
            if line.strip():
                rows.append(json.loads(line))
    table = [("figure", "app", "reference", "ratio", "goal", "load")]
    for r in rows:
        app, ref, unit = r["app"], r.get("ref"), r["unit"]
        ref_cell = "—"
        ratio_cell = "—"
        verdict = ""
        if ref is not None:
            ref_cell = f'{r["ref_name"]}: {cell(ref, unit)}'
            pairs = [a / b for a, b in zip(app, ref) if b > 0]
            if pairs:
                ratio = statistics.median(pairs)
                ratio_cell = f"{ratio:.2f}×" + (f" [{min(pairs):.2f}–{max(pairs):.2f}]" if len(pairs) > 1 else "")
                if r.get("goal") is not None and r.get("goal_kind") == "ratio":
                    verdict = f": {'met' if ratio <= r['goal'] else 'NOT met'} ({ratio:.2f}×)"
            else:
                ref_cell = f'{r["ref_name"]}: n/a'
            if not pairs and r.get("goal") is not None and r.get("goal_kind") == "ratio":
                verdict = ": NOT met (no figure)"
        goal_cell = "—"
        if r.get("goal") is not None:
            if r.get("goal_kind") == "plus":
                goal_cell = f'≤ {r["ref_name"]} + {fmt(r["goal"], unit)} {unit}'
                diffs = [a - b for a, b in zip(app, ref or [])]
                if diffs:
                    d = statistics.median(diffs)
                    verdict = f": {'met' if d <= r['goal'] else 'NOT met'} (+{fmt(d, unit)} {unit})"
                else:
                    verdict = ": NOT met (no figure)"
            elif r.get("goal_kind") == "max":
                goal_cell = f'≤ {fmt(r["goal"], unit)} {unit}'
                if app:
                    m = statistics.median(app)
                    verdict = f": {'met' if m <= r['goal'] else 'NOT met'} ({fmt(m, unit)} {unit})"
                else:
                    verdict = ": NOT met (no figure)"
            else:
                goal_cell = f'≤ {r["goal"]:.2f}×'
            goal_cell += verdict
        load = r.get("load") or []
        load_cell = "–".join(f"{x:.1f}" for x in load) if load else "?"
        table.append((r["figure"], cell(app, unit), ref_cell, ratio_cell, goal_cell, load_cell))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for k, row in enumerate(table):
        print(" | ".join(c.ljust(widths[i]) for i, c in enumerate(row)).rstrip())
        if k == 0:
            print("-|-".join("-" * w for w in widths))


if __name__ == "__main__":
    main()
