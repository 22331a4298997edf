#!/usr/bin/env bash
# `scripts/run --headless` end to end: the stack, the app under Xvfb with its own keyring, the
# journey's screenshots and summary line, then nothing left behind.
# Usage: stack_headless.sh BUILD_DIR. Exits 77 (skipped) when not root, namespaces are not
# permitted, Xvfb is missing, or the port the app is built for is taken (a scripts/run of
# someone else is running).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath "${1:?usage: stack_headless.sh BUILD_DIR}")"

# shellcheck source=../../testbed/netns_lib.sh
source "$root/testbed/netns_lib.sh"
netns_skip_unless_possible
for tool in Xvfb trayer xauth dbus-daemon gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "stack_headless: skipped: $tool is not installed"; exit 77; }
done
url="$(sed -n 's/^MERLON_BACKEND_URL:[A-Z]*=//p' "$build/CMakeCache.txt")"
port="${url##*:}"
port="${port%/}"
if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
    echo "stack_headless: skipped: port $port on 127.0.0.1 is in use"
    exit 77
fi

tmp="$(mktemp -d /tmp/merlon-stack-headless.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "stack_headless: FAILED: $*" >&2
    [ -f "$tmp/shots/app.log" ] && { echo "---- app log" >&2; cat "$tmp/shots/app.log" >&2; }
    exit 1
}

"$root/scripts/run" --headless --no-setup --no-build --build-dir "$build" \
    --screenshots "$tmp/shots" >"$tmp/run.log" 2>&1
rc=$?
cat "$tmp/run.log"
[ "$rc" -eq 0 ] || fail "scripts/run --headless ended with status $rc"
summary="$(grep '^JOURNEY ' "$tmp/run.log")"
case "$summary" in "JOURNEY PASSED: "*) ;; *) fail "no passing summary line" ;; esac
ls "$tmp/shots"/*.png >/dev/null 2>&1 || fail "no screenshot in $tmp/shots"
for f in "$tmp/shots"/*.png; do
    [ "$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "$f is not a PNG"
done

# Nothing of that run is left: its pid is in its namespace names.
id="$(sed -n 's/^run: namespaces mvpn-\(r[0-9]*\)-client.*/\1/p' "$tmp/run.log")"
[ -n "$id" ] || fail "no namespace line in the output"
if ip netns list | awk '{print $1}' | grep -q "^mvpn-$id-"; then fail "namespaces of the run are left"; fi
dir="$(sed -n 's/^run: dev backend on .*log \(\/tmp\/merlon-run\.[A-Za-z0-9]*\)\/backend.log.*/\1/p' "$tmp/run.log")"
[ -n "$dir" ] && [ ! -e "$dir" ] || fail "the run folder $dir is left"
for pid in $(grep -o '(pid [0-9]*' "$tmp/run.log" | grep -o '[0-9]*'); do
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" \
        | grep -Eq 'merlon|Xvfb|trayer|gnome-keyring|dbus-daemon|wireguard-go'; then
        fail "process $pid of the run is still running: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
    fi
done
echo "stack_headless: $summary"
