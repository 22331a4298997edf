#!/usr/bin/env bash
# Builds the merlon-vpn package from this build folder, checks it (lintian, desktop entry,
# metainfo), installs it into a fresh Debian root made with debootstrap from the package source
# this machine uses, and checks inside that root:
#   - every program and private library finds its libraries (ldd), and the installed
#     merlon-vpn-cli, merlon_vpn and merlon-tunneld answer --version;
#   - the merlon-vpn group exists and the unit file verifies;
#   - `apt-get purge` leaves no file of ours behind (the group stays, as Debian does for
#     system groups).
# The Debian root (minbase) and the downloaded packages are cached in the build folder, so
# later runs skip debootstrap and downloads. Everything happens in a private mount namespace
# (`unshare --mount`), so nothing mounted for the root outlives the test.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped, with the reason) where it cannot run: not root, no debootstrap, no package
# source it can read, or debootstrap cannot reach the source.
set -uo pipefail
build="$(realpath "${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}")"
source_dir="$(realpath "${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}")"

skip() { echo "skipped: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=package_test_lib.sh
source "$source_dir/tests/packaging/package_test_lib.sh"
package_test_init install-test

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot)"
for tool in debootstrap unshare chroot cpack dpkg-deb; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done

# shellcheck source=../../testbed/booted_root.sh
source "$source_dir/testbed/booted_root.sh"
booted_root_mirror
suite="$BOOTED_ROOT_SUITE"
sources="$BOOTED_ROOT_SOURCES"

# --- the package --------------------------------------------------------------------------
work="$build/install-test"
rm -rf "$work"
package_test_pack "$build" "$work"
# Fortified functions need an optimising build; a Debug build's package cannot have them.
check_options=()
case "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")" in
    Release | RelWithDebInfo | MinSizeRel) ;;
    *) check_options=(--unoptimized) ;;
esac
bash "$source_dir/packaging/check_package.sh" "${check_options[@]}" "$deb" || fail "the package does not pass its checks"

# --- the cached Debian root (shared with the boot test) -----------------------------------
cache="$build/debian-root-cache"
booted_root_minbase "$cache"
key="$BOOTED_ROOT_KEY"
tarball="$BOOTED_ROOT_MINBASE"

# --- inside the root ----------------------------------------------------------------------
cat >"$work/inside.sh" <<'INSIDE'
#!/bin/bash
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "FAIL (inside): $*" >&2; exit 1; }
apt=(apt-get -q -y -o Dpkg::Use-Pty=0 -o APT::Keep-Downloaded-Packages=true --no-install-recommends)

if [ "${1:-}" = deps ]; then
    # The package's dependencies first (and systemd, for systemd-analyze), so what purge must
    # leave is exactly what was there before.
    "${apt[@]}" update >/tmp/apt-update.log 2>&1 || { cat /tmp/apt-update.log >&2; exit 77; }
    "${apt[@]}" satisfy "$(dpkg-deb -f /tmp/merlon-vpn.deb Depends), systemd" >/tmp/apt-deps.log 2>&1 \
        || { tail -30 /tmp/apt-deps.log >&2; fail "the package's dependencies do not install"; }
    exit 0
fi

snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
        -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune \
        -o -print | sort
}
snapshot >/tmp/before.txt

dpkg -i /tmp/merlon-vpn.deb >/tmp/install.log 2>&1 || { cat /tmp/install.log >&2; fail "dpkg -i failed"; }
grep -q "adduser" /tmp/install.log || fail "the postinst does not say how to join the group"

status=0
check() { if ! "$@"; then echo "FAIL (inside): $*" >&2; status=1; fi; }
for f in /usr/bin/merlon-vpn-cli /usr/sbin/merlon-tunneld /usr/lib/merlon-vpn/merlon_vpn \
         /usr/lib/merlon-vpn/libApp.so /usr/lib/merlon-vpn/libmerlon_engine.so \
         /usr/lib/merlon-vpn/libmerlon_services.so /usr/lib/merlon-vpn/libmerlon_channels.so \
         /usr/lib/merlon-vpn/libmerlon_cli_commands.so; do
    missing="$(ldd "$f" | grep 'not found')"
    check test -z "$missing"
    [ -z "$missing" ] || echo "$f: $missing" >&2
done
check getent group merlon-vpn >/dev/null
check systemd-analyze verify /usr/lib/systemd/system/merlon-tunneld.service
check systemctl --quiet is-enabled merlon-tunneld.service
for cmd in "merlon-vpn-cli --version" "merlon_vpn --version" "merlon-tunneld --version"; do
    if out="$($cmd 2>&1)"; then
        echo "  $cmd: $out"
    else
        echo "FAIL (inside): $cmd: $out" >&2
        status=1
    fi
done

dpkg --purge merlon-vpn >/tmp/purge.log 2>&1 || { cat /tmp/purge.log >&2; fail "purge failed"; }
snapshot >/tmp/after.txt
if ! diff -u /tmp/before.txt /tmp/after.txt >/tmp/left.diff; then
    echo "FAIL (inside): purge left or removed files:" >&2
    cat /tmp/left.diff >&2
    status=1
fi
# Files elsewhere show in the listing above; configuration and state may also have been edited.
left="$(grep -rlI merlon /etc /var --exclude-dir=log --exclude-dir=cache --exclude-dir=dpkg \
    --exclude-dir=apt 2>/dev/null | grep -v -E '^/etc/(group|gshadow)-?$')"
if [ -n "$left" ]; then
    echo "FAIL (inside): files naming merlon after the purge:" >&2
    echo "$left" >&2
    status=1
fi
exit "$status"
INSIDE
chmod 755 "$work/inside.sh"

root="$work/root"
in_root() {
    cp "$work/inside.sh" "$root/tmp/inside.sh"
    cp "$deb" "$root/tmp/merlon-vpn.deb"
    unshare --mount --propagation private bash -c '
        set -e
        root="$1"; archives="$2"; shift 2
        mount -t proc proc "$root/proc"
        mount --bind /dev "$root/dev"
        mount --bind "$archives" "$root/var/cache/apt/archives"
        exec chroot "$root" /tmp/inside.sh "$@"' bash "$root" "$cache/archives" "$@"
}

# The root with the package's dependencies installed is cached too, per set of dependencies.
deps_key="$(printf '%s\n%s' "$key" "$(dpkg-deb -f "$deb" Depends)" | sha256sum | cut -c1-16)"
deps_tarball="$cache/$suite-deps-$deps_key.tar"
rm -rf "$root"
mkdir -p "$root"
if [ -f "$deps_tarball" ]; then
    tar -C "$root" -xf "$deps_tarball" || fail "cannot unpack the cached root $deps_tarball"
else
    tar -C "$root" -xf "$tarball" || fail "cannot unpack the cached root $tarball"
    # The machine's own package source, and its name resolution, for apt inside the root.
    rm -f "$root/etc/apt/sources.list"
    cp "$sources" "$root/etc/apt/sources.list.d/debian.sources"
    if ! [ -f "$root/usr/share/keyrings/debian-archive-keyring.gpg" ]; then
        cp /usr/share/keyrings/debian-archive-keyring.gpg "$root/usr/share/keyrings/"
    fi
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    log "installing the package's dependencies into the root (cached afterwards)"
    in_root deps
    rc=$?
    [ "$rc" -eq 77 ] && { rm -rf "$root"; skip "apt inside the root could not reach the package source"; }
    [ "$rc" -eq 0 ] || { rm -rf "$root"; fail "the package's dependencies do not install"; }
    rm -f "$cache/$suite"-deps-*.tar
    tar -C "$root" --exclude=./tmp/merlon-vpn.deb --exclude=./tmp/inside.sh -cf "$deps_tarball.part" . \
        && mv "$deps_tarball.part" "$deps_tarball"
fi

log "installing, checking and purging inside $root"
in_root check
rc=$?

# The root of the next run comes from the cache again; this one is thrown away.
rm -rf "$root"
[ "$rc" -eq 0 ] && log "package installs, runs, verifies and purges cleanly"
exit "$rc"
