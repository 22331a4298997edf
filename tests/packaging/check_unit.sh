#!/usr/bin/env bash
# Checks merlon-tunneld.service with systemd's own tools, on the unit file alone (no running
# manager needed): `systemd-analyze verify` passes and `systemd-analyze security --offline=yes`
# rates its exposure at 2.0 or lower. The unit's helper path is pointed at the built helper,
# since verify also checks that the command exists.
#   check_unit.sh UNIT_FILE BUILT_HELPER
set -uo pipefail
unit="${1:?usage: check_unit.sh UNIT_FILE BUILT_HELPER}"
helper="$(realpath "${2:?usage: check_unit.sh UNIT_FILE BUILT_HELPER}")"
goal=2.0

if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is not installed" >&2
    exit 77
fi

dir="$(mktemp -d /tmp/merlon-unit-check.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
name="$(basename "$unit")"
sed "s|^ExecStart=/usr/sbin/merlon-tunneld |ExecStart=$helper |" "$unit" >"$dir/$name"
grep -q "^ExecStart=$helper " "$dir/$name" || { echo "FAIL: ExecStart does not start /usr/sbin/merlon-tunneld" >&2; exit 1; }

status=0
if ! out="$(systemd-analyze verify "$dir/$name" 2>&1)" || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify:" >&2
    echo "$out" >&2
    status=1
fi

report="$(systemd-analyze security --offline=yes "$dir/$name" 2>&1)"
level="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")"
if [ -z "$level" ]; then
    echo "FAIL: no exposure level in systemd-analyze security's output:" >&2
    echo "$report" >&2
    exit 1
fi
echo "exposure of $name: $level (goal: $goal or lower)"
if awk -v l="$level" -v g="$goal" 'BEGIN { exit !(l > g) }'; then
    echo "FAIL: exposure $level is above $goal; what is still open:" >&2
    grep '✗' <<<"$report" >&2
    status=1
fi
exit "$status"
