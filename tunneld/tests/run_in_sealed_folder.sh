#!/usr/bin/env bash
# Runs TEST (a Qt test binary) in a private mount namespace where a throw-away
# folder is read-only except for one file bind-mounted read-write onto itself,
# the shape systemd's ProtectSystem=strict plus ReadWritePaths gives /etc and
# /etc/resolv.conf. The file's path is passed as MERLON_SEALED_FILE; a file
# mounted on itself in a writable folder as MERLON_MOUNTED_FILE.
# Usage: run_in_sealed_folder.sh PATH/TO/TEST [TEST ARGS...]
# Exits 77 (skipped) when not root or mount namespaces are not permitted.
set -u
bin="$(realpath "${1:?usage: run_in_sealed_folder.sh PATH/TO/TEST [ARGS...]}")"
shift

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null \
    || ! unshare -m --propagation private true 2>/dev/null; then
    echo "skipped: needs root and mount namespaces" >&2
    exit 77
fi

work="$(mktemp -d /tmp/merlon-sealed.XXXXXX)"
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/etc" "$work/open"
for f in "$work/etc/resolv.conf" "$work/open/resolv.conf"; do
    printf 'nameserver 192.0.2.53\noptions edns0\n' >"$f"
    chmod 0640 "$f"
done

# Every mount below lives and dies with the namespace: the machine's own
# mounts and files are never touched.
unshare -m --propagation private bash -euc '
    dir="$1"; open="$2"; shift 2
    mount --bind "$dir" "$dir"
    mount --bind "$dir/resolv.conf" "$dir/resolv.conf"
    mount -o remount,bind,ro "$dir"
    mount --bind "$open/resolv.conf" "$open/resolv.conf"
    MERLON_SEALED_FILE="$dir/resolv.conf" MERLON_MOUNTED_FILE="$open/resolv.conf" exec "$@"
' sealed "$work/etc" "$work/open" "$bin" "$@"
