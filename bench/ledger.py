#!/usr/bin/env python3
"""Start-up cost ledger: where the time and memory from exec to a screen's first frame go,
for the app and for the QML + Controls floor, measured the same way.

Three sources, each repeatable by hand:
  * Phase times (wall clock, noisy on a shared machine): the program runs with
    MERLON_BENCH_PHASES=1 and prints "phase name=<p> monotonic_ns=<t>" at each phase boundary
    (engine/startup_phase.h); the clock starts here just before exec, like bench/startup.py.
    Rounds are interleaved (app, floor, app, ...); cells are medians [min-max].
  * Instructions by library group (load-independent): one run under
        valgrind --tool=callgrind --dump-instr=no
    then `callgrind_annotate --inclusive=no --threshold=100` summed by ELF object ([obj]);
    ld.so's own instructions are dynamic loading and relocation (at exec and at dlopen), and a
    few functions' inclusive counts (--inclusive=yes) split out the phases of our own code.
  * PSS by library group at the first frame: MERLON_BENCH_SMAPS=<file> makes the probe copy
    /proc/self/smaps at that frame (engine/first_frame_probe.h); Pss is summed by mapping.
  * LD_DEBUG=statistics: the dynamic loader's own count of relocations at exec and its cycles
    (stderr; libraries opened later with dlopen are not in it, callgrind's ld.so row has them).

    ledger.py --rounds N [--no-callgrind] [--keep-profiles DIR] --subject LABEL ITEM -- PROGRAM ARGS... [--subject ...]
The first subject is the app, the others are references. Prints a text table.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

TIMEOUT_S = 90
CALLGRIND_TIMEOUT_S = 900

# Library groups, first match wins; the patterns are matched against a mapping's path or an
# ELF object's path.
GROUPS = [
    ("dynamic loader (ld.so)", r"/ld-linux[^/]*\.so"),
    ("Qt Widgets", r"libQt6Widgets\.so"),
    ("keychain stack (QtKeychain, libsecret, GIO, gcrypt)",
     r"libqt6keychain\.so|libsecret-1\.so|libgio-2\.0\.so|libgobject-2\.0\.so|libgmodule-2\.0\.so|libgcrypt\.so|libgpg-error\.so|libffi\.so|libmount\.so|libselinux\.so|libblkid\.so|libpcre2-8\.so"),
    ("QtSvg, image and icon plug-ins",
     r"libQt6Svg[^/]*\.so|/imageformats/|/iconengines/|libjpeg|libpng|libtiff|libwebp|libgif|librsvg"),
    ("fonts (fontconfig, FreeType, HarfBuzz, font files)",
     r"libfontconfig\.so|libfreetype\.so|libharfbuzz\.so|libgraphite2\.so|libbrotli|\.ttf$|\.otf$|\.ttc$|\.pfb$|/fontconfig/.*\.cache|libexpat\.so|libbz2\.so"),
    ("QML engine (QtQml)", r"libQt6Qml[^/]*\.so|libQt6QmlModels|libQt6QmlWorkerScript"),
    ("Qt Quick, Controls and their QML plug-ins", r"libQt6Quick[^/]*\.so|/qml/Qt|/qt6/qml/"),
    ("GL / Mesa / X11", r"libGL|libEGL|dri/|libgallium|libLLVM|libdrm|libglapi|libX|libxcb|libxkb|libvulkan|libzstd|libelf|libsensors|libexpat"),
    ("Qt Core, Gui, DBus, Network and platform plug-ins",
     r"libQt6Core\.so|libQt6Gui\.so|libQt6DBus\.so|libQt6Network\.so|libQt6XcbQpa\.so|libQt6OpenGL|/platforms/|/platforminputcontexts/|/tls/|/networkinformation/|libglib-2\.0\.so|libdbus-1\.so|libicu|libdouble-conversion|libb2|libpcre2-16|libmd4c|libz\.so|libgssapi|libkrb|libk5crypto|libcom_err|libkeyutils|libssl|libcrypto|libsystemd|liblzma|liblz4|libcap"),
    ("C and C++ runtime (libc, libm, libstdc++)", r"libgcc_s|libstdc\+\+|/libm\.so|/libc\.so"),
    ("the app (host, engine, App and services libraries, QCoro, sodium)",
     r"/merlon_vpn$|libApp\.so|libmerlon_engine|libmerlon_services|libmerlon_channels|libQCoro|libsodium|/bench_qml_floor_window$|/bench_bare_quick_window$"),
]
OTHER_LIB = "other libraries"
ANON = "heap, stacks and anonymous memory"

# Our own phases in instructions: inclusive counts of the function that does each.
FUNCTIONS = [
    ("QApplication / QGuiApplication set-up", r"^QApplication::QApplication\(|^QGuiApplication::QGuiApplication\("),
    ("dlopen: App library and Qt plug-ins (loading, relocation, constructors)", r"^dl_open_worker\b|^_dl_open\b"),
    ("QML engine creation", r"^QQmlEngine::QQmlEngine\("),
    ("QML type registration (our module)", r"^qml_register_types_Merlon\b"),
    ("QML component compilation and creation", r"^QQmlComponent::create\(|^QQmlApplicationEngine::load\("),
    # The job's start only: its finished signal resumes start-up, so the whole namespace would
    # count the screens too.
    ("keychain: read started (QtKeychain loads libsecret, asks the Secret Service)", r"^QKeychain::Job::doStart\("),
    ("keychain: libsecret set-up", r"^secret_(service|password|collection)_"),
    ("tray set-up (QSystemTrayIcon)", r"^QSystemTrayIcon::"),
    ("fonts: fontconfig set-up", r"^FcInit|^FcConfig(Build|Parse|Load)"),
    ("fonts: font database (fontconfig's font list)", r"^QFontconfigDatabase::populateFontDatabase\("),
    ("fonts: engines for the text styles (match and load)", r"^QFontDatabasePrivate::loadEngine\("),
    ("fonts: stand-in search for a family (fontconfig sort)", r"^QFontconfigDatabase::fallbacksForFamily\("),
    ("first layout (polish)", r"^QQuickWindowPrivate::polishItems\("),
    ("scene graph: first frame render", r"^QSGRenderer::renderScene\(|^QSGSoftwareRenderer::render\("),
]

PHASES = [
    ("main", "exec → main: dynamic loading, relocation, static constructors"),
    ("app_object", "application object: platform plug-in, display connection"),
    ("options", "command line, single instance"),
    ("window", "window, engine, host plug-ins (keychain store, tray, tunnel client)"),
    ("app_library", "event loop starts, dlopen App library"),
    ("plugins", "App library plug-in registration"),
    ("qml_types", "QML engine, type registration, style"),
    ("keychain", "kept session: keychain read (auth start-up)"),
    ("tray", "tray set-up"),
    ("components", "QML component compilation and creation"),
    ("layout", "first polish/layout until the target item is visible"),
    ("drawn", "first frame rendered and swapped"),
]

LINE = re.compile(rb"^(phase|drawn) name=(\S+) monotonic_ns=(\d+)", re.M)


def group_of(path):
    for name, pattern in GROUPS:
        if re.search(pattern, path):
            return name
    return OTHER_LIB if ".so" in path else ANON


def run_phases(argv, env):
    t0 = time.monotonic_ns()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, timeout=TIMEOUT_S)
    marks = {}
    for kind, name, ns in LINE.findall(proc.stdout):
        key = "drawn" if kind == b"drawn" else name.decode()
        marks.setdefault(key, (int(ns) - t0) / 1e6)
    if "drawn" not in marks:
        raise SystemExit(f"ledger: {argv[0]} ended (status {proc.returncode}) without drawing")
    return marks


def phase_durations(marks):
    """Milliseconds of each phase seen, from the previous mark seen (exec for the first)."""
    out, previous = {}, 0.0
    for key, _ in PHASES:
        if key in marks:
            out[key] = marks[key] - previous
            previous = marks[key]
    return out


def smaps_by_group(argv, env):
    with tempfile.NamedTemporaryFile(prefix="merlon-ledger-smaps.", delete=False) as f:
        path = f.name
    try:
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT_S,
                       env=dict(env, MERLON_BENCH_SMAPS=path))
        groups, current = {}, ANON
        with open(path) as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                    current = group_of(head[5]) if len(head) >= 6 and head[5].startswith("/") else ANON
                elif head[0] == "Pss:":
                    groups[current] = groups.get(current, 0) + int(head[1])
        return groups
    finally:
        os.unlink(path)


def ld_statistics(argv, env):
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT_S,
                          env=dict(env, LD_DEBUG="statistics"))
    text = proc.stderr.decode(errors="replace")

    def first(pattern):
        m = re.search(pattern, text)
        return int(m.group(1).replace(",", "")) if m else None
    return {
        "cycles in the loader at exec": first(r"total startup time in dynamic loader:\s+([\d,]+)"),
        "of which relocation": first(r"time needed for relocation:\s+([\d,]+)"),
        "of which loading objects": first(r"time needed to load objects:\s+([\d,]+)"),
        "relocations": first(r"number of relocations:\s+([\d,]+)"),
        "relative relocations": first(r"number of relative relocations:\s+([\d,]+)"),
        "relocations from cache": first(r"number of relocations from cache:\s+([\d,]+)"),
    }


def callgrind(argv, env, keep=None, label=""):
    with tempfile.TemporaryDirectory(prefix="merlon-ledger-cg.") as d:
        d = tempfile.mkdtemp(prefix=f"{label}.", dir=keep) if keep else d  # one folder a profile
        out = os.path.join(d, f"callgrind.{label}")
        subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=no", f"--callgrind-out-file={out}.%p"] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=CALLGRIND_TIMEOUT_S, env=env)
        files = [os.path.join(d, n) for n in os.listdir(d) if n.startswith(f"callgrind.{label}.")]
        if not files:
            return None
        return read_callgrind(max(files, key=os.path.getsize))


def read_callgrind(path):
    """Own instructions by ELF object and inclusive instructions by function, read from a
    callgrind profile (name compression "(id) name", a call's cost on the line after calls=)."""
    names = {"ob": {}, "fn": {}}
    ob = fn = ""
    by_object, own, calls = {}, {}, {}
    in_call = False
    total = 0

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)
    with open(path, errors="replace") as f:
        for line in f:
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                ir = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
                if in_call:
                    calls[fn] = calls.get(fn, 0) + ir
                    in_call = False
                else:
                    by_object[ob] = by_object.get(ob, 0) + ir
                    own[fn] = own.get(fn, 0) + ir
                    total += ir
            elif line.startswith("ob="):
                ob = name("ob", line[3:].strip())
            elif line.startswith("fn="):
                fn = name("fn", line[3:].strip())
            elif line.startswith(("cob=", "cfn=")):
                kind = line[1:3]
                name(kind, line[4:].strip())
            elif line.startswith("calls="):
                in_call = True
    groups = {}
    for obj, ir in by_object.items():
        group = group_of(obj)
        group = OTHER_LIB if group == ANON else group  # code always comes from some object
        groups[group] = groups.get(group, 0) + ir
    functions = {}
    for f_name in set(own) | set(calls):
        for label, pattern in FUNCTIONS:
            if re.search(pattern, f_name):
                functions[label] = max(functions.get(label, 0), own.get(f_name, 0) + calls.get(f_name, 0))
    return {"total": total, "groups": groups, "functions": functions}


def cell(xs):
    if not xs:
        return "—"
    m = statistics.median(xs)
    return f"{m:.1f} [{min(xs):.1f}–{max(xs):.1f}]" if len(xs) > 1 else f"{m:.1f}"


def table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for k, r in enumerate(rows):
        print("  " + " | ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r)).rstrip())
        if k == 0:
            print("  " + "-|-".join("-" * w for w in widths))


def parse(args):
    rounds, use_callgrind, keep, subjects, i = 5, True, None, [], 0
    while i < len(args):
        a = args[i]
        if a == "--rounds":
            rounds, i = int(args[i + 1]), i + 2
        elif a == "--no-callgrind":
            use_callgrind, i = False, i + 1
        elif a == "--keep-profiles":
            keep, i = os.path.realpath(args[i + 1]), i + 2
        elif a == "--subject":
            if args[i + 3] != "--":
                raise SystemExit(__doc__)
            j = i + 4
            while j < len(args) and args[j] != "--subject":
                j += 1
            subjects.append({"label": args[i + 1], "item": args[i + 2], "argv": args[i + 4:j]})
            i = j
        else:
            raise SystemExit(f"ledger: unknown argument {a}\n{__doc__}")
    if not subjects:
        raise SystemExit(__doc__)
    return rounds, use_callgrind, keep, subjects


def main():
    rounds, use_callgrind, keep, subjects = parse(sys.argv[1:])
    env = dict(os.environ, MERLON_BENCH_PHASES="1")
    load_before = float(open("/proc/loadavg").read().split()[0])
    for s in subjects:
        run_phases(s["argv"], env)  # warm the page cache and the QML/shader caches
        s["phases"] = {}
        s["total"] = []
    for r in range(rounds):
        k = r % len(subjects)
        for s in subjects[k:] + subjects[:k]:
            marks = run_phases(s["argv"], env)
            s["total"].append(marks["drawn"])
            for key, ms in phase_durations(marks).items():
                s["phases"].setdefault(key, []).append(ms)
    load_after = float(open("/proc/loadavg").read().split()[0])
    for s in subjects:
        s["pss"] = smaps_by_group(s["argv"], env)
        s["ld"] = ld_statistics(s["argv"], env)
        s["cg"] = callgrind(s["argv"], env, keep, s["label"]) if use_callgrind else None

    labels = [s["label"] for s in subjects]
    print(f"  Phases, wall clock ms (median [min–max] of {rounds} interleaved rounds, load {load_before:.1f}–{load_after:.1f}):")
    rows = [("phase", *labels)]
    for key, text in PHASES:
        if any(key in s["phases"] for s in subjects):
            rows.append((text, *(cell(s["phases"].get(key)) for s in subjects)))
    rows.append(("exec → first frame, total", *(cell(s["total"]) for s in subjects)))
    table(rows)

    print()
    print("  PSS at the first frame by library group, MiB (share of the process's PSS):")
    names = [g for g, _ in GROUPS] + [OTHER_LIB, ANON]
    rows = [("group", *labels)]
    for g in names:
        if any(s["pss"].get(g) for s in subjects):
            rows.append((g, *(f'{s["pss"].get(g, 0) / 1024:.1f} ({100 * s["pss"].get(g, 0) / max(1, sum(s["pss"].values())):.0f} %)' for s in subjects)))
    rows.append(("total PSS", *(f'{sum(s["pss"].values()) / 1024:.1f}' for s in subjects)))
    table(rows)

    if all(s["cg"] for s in subjects):
        print()
        print("  Instructions exec → first frame (callgrind, load-independent), millions (share):")
        rows = [("own instructions of the group's objects", *labels)]
        for g in names:
            if any(s["cg"]["groups"].get(g) for s in subjects):
                rows.append((g, *(f'{s["cg"]["groups"].get(g, 0) / 1e6:.1f} ({100 * s["cg"]["groups"].get(g, 0) / max(1, s["cg"]["total"]):.0f} %)' for s in subjects)))
        rows.append(("total", *(f'{s["cg"]["total"] / 1e6:.1f}' for s in subjects)))
        table(rows)
        print()
        rows = [("inclusive instructions of the code doing a phase", *labels)]
        for name, _ in FUNCTIONS:
            if any(name in s["cg"]["functions"] for s in subjects):
                rows.append((name, *(f'{s["cg"]["functions"][name] / 1e6:.1f} ({100 * s["cg"]["functions"][name] / max(1, s["cg"]["total"]):.0f} %)'
                                     if name in s["cg"]["functions"] else "—" for s in subjects)))
        table(rows)

    print()
    print("  Dynamic loader at exec, one run (LD_DEBUG=statistics; cycles are wall-clock-like, counts are exact):")
    rows = [("figure", *labels)]
    for key in subjects[0]["ld"]:
        rows.append((key, *(str(s["ld"].get(key)) if s["ld"].get(key) is not None else "—" for s in subjects)))
    table(rows)


if __name__ == "__main__":
    main()
