# shellcheck shell=bash
# A Debian root booted with systemd as PID 1, for tests that need the real service manager:
# unit sandboxes (seccomp, capabilities, read-only mounts), enabled services, maintainer scripts
# on a running system, upgrades.
#
#   source testbed/booted_root.sh
#   booted_root_skip_unless_possible          # exits 77 with the reason where it cannot run
#   booted_root_mirror                        # BOOTED_ROOT_SUITE, BOOTED_ROOT_MIRROR
#   booted_root_minbase CACHE_DIR             # BOOTED_ROOT_MINBASE: cached minbase tarball
#   booted_root_prepare CACHE_DIR ROOT "PKG, PKG (>= V), ..."   # a fresh root with those packages
#   trap booted_root_down EXIT
#   booted_root_boot ROOT NAME [NETNS]        # boots it (in the network namespace NETNS, made by
#                                             # the caller, else a private one; more nspawn
#                                             # options in BOOTED_ROOT_NSPAWN_EXTRA)
#   booted_root_exec CMD...                   # runs CMD inside (all its namespaces, as root)
#   booted_root_wait_for SECONDS CMD...       # until CMD succeeds inside, at most SECONDS
#   booted_root_poweroff                      # clean shut-down (booted_root_down does it too)
#
# The package source is the one this machine's apt uses, read at run time from
# /etc/apt/sources.list.d/debian.sources; nothing here names a host. The minbase root (from
# debootstrap) and each root with a given set of extra packages are cached as tarballs in
# CACHE_DIR, and the downloaded .debs in CACHE_DIR/archives, so only the first run downloads.
# Roots are unpacked and used inside a private mount namespace where the host's mounts matter;
# systemd-nspawn runs with --register=no (no system bus on the host) and --keep-unit.
#
# Variables: BOOTED_ROOT_NSPAWN_PID (the nspawn process), BOOTED_ROOT_LEADER (the container's
# PID 1 as the host sees it), BOOTED_ROOT_LOG (nspawn's console).

BOOTED_ROOT_NSPAWN_EXTRA=()   # more systemd-nspawn options for booted_root_boot (--bind-ro=…)
BOOTED_ROOT_NSPAWN_PID=""
BOOTED_ROOT_LEADER=""
BOOTED_ROOT_LOG=""

booted_root_log() { printf 'booted-root: %s\n' "$*" >&2; }
booted_root_skip() { booted_root_log "skipped: $*"; exit 77; }

booted_root_skip_unless_possible() {
    [ "$(id -u)" -eq 0 ] || booted_root_skip "needs root (debootstrap, systemd-nspawn)"
    local tool
    for tool in debootstrap systemd-nspawn nsenter unshare chroot tar dpkg-deb; do
        command -v "$tool" >/dev/null || booted_root_skip "$tool is not installed (scripts/setup installs it)"
    done
}

# The package source this machine uses: the first URI of the stanza for its release.
booted_root_mirror() {
    local sources=/etc/apt/sources.list.d/debian.sources
    [ -r "$sources" ] || booted_root_skip "no $sources to take the package source from"
    BOOTED_ROOT_SUITE="$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")"
    [ -n "$BOOTED_ROOT_SUITE" ] || booted_root_skip "the release's codename is unknown (/etc/os-release)"
    BOOTED_ROOT_MIRROR="$(awk -v suite="$BOOTED_ROOT_SUITE" '
        /^[[:space:]]*$/ { if (uris != "" && hit) { print uris; exit } uris = ""; hit = 0; next }
        /^URIs:/ { uris = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
        END { if (uris != "" && hit) print uris }' "$sources" | head -1)"
    [ -n "$BOOTED_ROOT_MIRROR" ] || booted_root_skip "no package source for $BOOTED_ROOT_SUITE in $sources"
    BOOTED_ROOT_SOURCES="$sources"
    export BOOTED_ROOT_SUITE BOOTED_ROOT_MIRROR BOOTED_ROOT_SOURCES
}

# booted_root_minbase CACHE_DIR: a minbase root of this release as a tarball, made once.
booted_root_minbase() {
    local cache="$1" key fresh
    [ -n "${BOOTED_ROOT_MIRROR:-}" ] || booted_root_mirror
    key="$(printf '%s %s' "$BOOTED_ROOT_SUITE" "$BOOTED_ROOT_MIRROR" | sha256sum | cut -c1-16)"
    BOOTED_ROOT_KEY="$key"
    BOOTED_ROOT_MINBASE="$cache/$BOOTED_ROOT_SUITE-minbase-$key.tar"
    mkdir -p "$cache/archives/partial"
    [ -f "$BOOTED_ROOT_MINBASE" ] && return 0
    booted_root_log "making a $BOOTED_ROOT_SUITE root with debootstrap (cached afterwards in $cache)"
    fresh="$cache/fresh-$$"
    rm -rf "$fresh"
    if ! debootstrap --variant=minbase "$BOOTED_ROOT_SUITE" "$fresh" "$BOOTED_ROOT_MIRROR" \
        >"$cache/debootstrap.log" 2>&1; then
        tail -20 "$cache/debootstrap.log" >&2
        rm -rf "$fresh"
        booted_root_skip "debootstrap could not build a $BOOTED_ROOT_SUITE root (see $cache/debootstrap.log)"
    fi
    tar -C "$fresh" -cf "$BOOTED_ROOT_MINBASE.part" . && mv "$BOOTED_ROOT_MINBASE.part" "$BOOTED_ROOT_MINBASE"
    rm -rf "$fresh"
}

# booted_root_chroot ROOT CACHE_DIR CMD...: runs CMD chrooted in ROOT with /proc, /dev and the
# package cache mounted, in a private mount namespace (nothing stays mounted afterwards).
booted_root_chroot() {
    local root="$1" cache="$2"
    shift 2
    unshare --mount --propagation private bash -c '
        set -e
        root="$1"; archives="$2"; shift 2
        mount -t proc proc "$root/proc"
        mount --bind /dev "$root/dev"
        mount --bind "$archives" "$root/var/cache/apt/archives"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive "$@"' bash "$root" "$cache/archives" "$@"
}

# booted_root_prepare CACHE_DIR ROOT "DEPENDS": ROOT becomes a fresh root with systemd as init,
# D-Bus and the packages of DEPENDS (a Depends field) installed, from a cached tarball per set of
# packages. Exits 77 when apt inside the root cannot reach the package source.
booted_root_prepare() {
    local cache="$1" root="$2" depends="$3" key tarball rc
    booted_root_minbase "$cache"
    depends="systemd, systemd-sysv, dbus${depends:+, $depends}"
    # The layout version of these roots is part of the key: a root made differently is another.
    key="$(printf '%s\n%s\n2' "$BOOTED_ROOT_KEY" "$depends" | sha256sum | cut -c1-16)"
    tarball="$cache/$BOOTED_ROOT_SUITE-booted-$key.tar"
    rm -rf "$root"
    mkdir -p "$root"
    if [ -f "$tarball" ]; then
        tar -C "$root" -xf "$tarball" || { booted_root_log "cannot unpack $tarball"; return 1; }
        return 0
    fi
    tar -C "$root" -xf "$BOOTED_ROOT_MINBASE" || { booted_root_log "cannot unpack $BOOTED_ROOT_MINBASE"; return 1; }
    rm -f "$root/etc/apt/sources.list"
    cp "$BOOTED_ROOT_SOURCES" "$root/etc/apt/sources.list.d/debian.sources"
    [ -f "$root/usr/share/keyrings/debian-archive-keyring.gpg" ] \
        || cp /usr/share/keyrings/debian-archive-keyring.gpg "$root/usr/share/keyrings/"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    booted_root_log "installing $depends into the root (cached afterwards)"
    local apt=(apt-get -q -y -o Dpkg::Use-Pty=0 -o APT::Keep-Downloaded-Packages=true --no-install-recommends)
    if ! booted_root_chroot "$root" "$cache" "${apt[@]}" update >"$cache/apt-update.log" 2>&1; then
        cat "$cache/apt-update.log" >&2
        rm -rf "$root"
        booted_root_skip "apt inside the root could not reach the package source"
    fi
    booted_root_chroot "$root" "$cache" "${apt[@]}" satisfy "$depends" >"$cache/apt-satisfy.log" 2>&1
    rc=$?
    if [ "$rc" -ne 0 ]; then
        tail -30 "$cache/apt-satisfy.log" >&2
        rm -rf "$root"
        booted_root_log "the packages do not install: $depends"
        return 1
    fi
    # A machine id of its own at every boot.
    : >"$root/etc/machine-id"
    rm -f "$cache/$BOOTED_ROOT_SUITE"-booted-*.tar
    tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
}

# booted_root_boot ROOT NAME [NETNS]: boots ROOT, waits until its manager has finished starting
# up (at most 120 s) and sets BOOTED_ROOT_LEADER.
booted_root_boot() {
    local root="$1" name="$2" netns="${3:-}" net=(--private-network) vfs=() i pid state
    # nspawn keeps CAP_NET_ADMIN for the container only with a private network of its own; in
    # a namespace given to it the container needs it named (the network is still the test's).
    # Debian 13's nspawn (systemd 257) then also leaves /proc/sys/net read-only, which 252 did
    # not and a real system does not: the helper's unit may write there (ReadWritePaths).
    if [ -n "$netns" ]; then
        net=(--network-namespace-path="/run/netns/$netns" --capability=CAP_NET_ADMIN)
        vfs=(SYSTEMD_NSPAWN_API_VFS_WRITABLE=network)
    fi
    BOOTED_ROOT_LOG="$(mktemp /tmp/merlon-booted-root.XXXXXX.log)"
    env "${vfs[@]}" systemd-nspawn -q -D "$root" -M "$name" -b "${net[@]}" "${BOOTED_ROOT_NSPAWN_EXTRA[@]}" --register=no --keep-unit \
        --console=read-only >"$BOOTED_ROOT_LOG" 2>&1 &
    BOOTED_ROOT_NSPAWN_PID=$!
    # The container's PID 1 is the one process below nspawn whose own PID namespace calls it 1.
    BOOTED_ROOT_LEADER=""
    for i in $(seq 300); do
        for pid in $(booted_root_descendants "$BOOTED_ROOT_NSPAWN_PID"); do
            if [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null)" = 1 ]; then
                BOOTED_ROOT_LEADER="$pid"
                break 2
            fi
        done
        kill -0 "$BOOTED_ROOT_NSPAWN_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$BOOTED_ROOT_LEADER" ]; then
        cat "$BOOTED_ROOT_LOG" >&2
        booted_root_log "the root did not boot"
        return 1
    fi
    # The manager answers once its private socket exists; "running" or "degraded" then both
    # mean start-up is over (the test decides what must run).
    booted_root_wait_for 120 test -S /run/systemd/private
    state="$(booted_root_exec timeout 120 systemctl is-system-running --wait 2>/dev/null)"
    booted_root_log "booted $name (nspawn pid $BOOTED_ROOT_NSPAWN_PID, init pid $BOOTED_ROOT_LEADER): ${state:-unknown}"
    case "$state" in
        running | degraded) return 0 ;;
        *) tail -30 "$BOOTED_ROOT_LOG" >&2; return 1 ;;
    esac
}

# Every process below PID (children first found by their PPid).
booted_root_descendants() {
    local parent="$1" child
    for child in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
        printf '%s\n' "$child"
        booted_root_descendants "$child"
    done
}

# The container's root and working folder are taken explicitly (-r -w): entering its mount
# namespace alone gives that namespace's own root, which is the container's only where nspawn
# moved it over "/" (not when this runs inside a chroot, as scripts/test-in-root does).
booted_root_exec() {
    nsenter -t "$BOOTED_ROOT_LEADER" -a -r -w -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# booted_root_wait_for SECONDS CMD...: CMD inside until it succeeds; fails after SECONDS.
booted_root_wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    while ! booted_root_exec "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}

booted_root_poweroff() {
    local i
    [ -n "$BOOTED_ROOT_NSPAWN_PID" ] || return 0
    if kill -0 "$BOOTED_ROOT_NSPAWN_PID" 2>/dev/null && [ -n "$BOOTED_ROOT_LEADER" ]; then
        booted_root_exec systemctl poweroff >/dev/null 2>&1
        for i in $(seq 600); do
            kill -0 "$BOOTED_ROOT_NSPAWN_PID" 2>/dev/null || break
            sleep 0.1
        done
    fi
    if kill -0 "$BOOTED_ROOT_NSPAWN_PID" 2>/dev/null; then
        booted_root_log "the root did not power off within 60 s; ending nspawn (pid $BOOTED_ROOT_NSPAWN_PID)"
        kill -TERM "$BOOTED_ROOT_NSPAWN_PID" 2>/dev/null
        sleep 3
        kill -KILL "$BOOTED_ROOT_NSPAWN_PID" 2>/dev/null
    fi
    wait "$BOOTED_ROOT_NSPAWN_PID" 2>/dev/null
    BOOTED_ROOT_NSPAWN_PID=""
    BOOTED_ROOT_LEADER=""
}

booted_root_down() {
    booted_root_poweroff
    [ -n "$BOOTED_ROOT_LOG" ] && rm -f "$BOOTED_ROOT_LOG"
    BOOTED_ROOT_LOG=""
}
