#!/usr/bin/env bash
# The machine as we found it, whichever way the package's life goes. The .deb from this build
# folder goes into a Debian root with Debian's network-manager managing a DHCP uplink (nmlan0,
# dnsmasq in a LAN namespace made here, as in nm_dns_boot_test.sh), booted with systemd as PID 1
# (systemd-nspawn) in the client namespace of testbed/netns_lib.sh. Before the package is
# installed the test notes the machine's network state; then, for each path of the table below,
# it installs the package, connects a member's full tunnel (DNS through the tunnel, so
# NetworkManager's global DNS is ours while connected), walks the path and compares the state
# with the one before the install, column by column:
#
#   nft ruleset | IPv4 routes and rules | IPv6 routes and rules | links | /etc/resolv.conf |
#   NetworkManager's GlobalDnsConfiguration | its intern file's global DNS | our state
#
# "our state" is what the helper keeps: its records and the kept tunnel (which only an
# administrator's `systemctl stop` keeps on purpose, for the service's next start) in
# /var/lib/merlon-tunneld and, once the package is gone, its runtime folder /run/merlon-vpn.
# Every column must be as before: nothing of ours left, nothing of theirs lost. Rows that
# reboot also watch the wire (the gateway's side of the client's uplink and the LAN) from the
# boot on, while a probe unit ordered after network-online.target tries the outside: no packet
# may leave outside the tunnel. The table of results is printed at the end.
#
#   lifecycle_boot_test.sh BUILD_DIR SOURCE_DIR [ROW...]
# ROWs: names from the table below (default: all). Exits 77 where a root cannot be built or
# booted, 1 when a cell differs.
set -uo pipefail
build="$(realpath "${1:?usage: lifecycle_boot_test.sh BUILD_DIR SOURCE_DIR [ROW...]}")"
source_dir="$(realpath "${2:?usage: lifecycle_boot_test.sh BUILD_DIR SOURCE_DIR [ROW...]}")"
shift 2
only_rows=("$@")

# shellcheck source=../../testbed/booted_root.sh
source "$source_dir/testbed/booted_root.sh"
# shellcheck source=../../testbed/netns_lib.sh
source "$source_dir/testbed/netns_lib.sh"
# shellcheck source=package_test_lib.sh
source "$source_dir/tests/packaging/package_test_lib.sh"
package_test_init lifecycle-test

booted_root_skip_unless_possible
netns_skip_unless_possible
command -v cpack >/dev/null || booted_root_skip "cpack is missing"
command -v dnsmasq >/dev/null || booted_root_skip "dnsmasq is not installed (scripts/setup installs dnsmasq-base)"
command -v tcpdump >/dev/null || booted_root_skip "tcpdump is not installed"
python="$(command -v python3)" || booted_root_skip "python3 is missing (dev backend)"

service=merlon-tunneld.service
cli=/usr/bin/merlon-vpn-cli
member=mvpnmember
demo_email=demo@merlon.test
demo_password=merlon-demo-2026
lan_addr=10.203.1.1
lan_answer=192.0.2.1
tunnel_answer=10.77.0.1
client_addr=10.201.1.2

# --- the package and the root (the NetworkManager root of nm_dns_boot_test.sh, same cache) ---
work="$build/lifecycle-test"
rm -rf "$work"
package_test_pack "$build" "$work"
package_test_backend_settings "$build"
cache="$build/debian-root-cache-nm"
if [ ! -d "$cache" ] && [ -d "$build/debian-root-cache" ]; then
    mkdir -p "$cache"
    cp -al "$build/debian-root-cache/archives" "$cache/" 2>/dev/null
    for tarball in "$build"/debian-root-cache/*-minbase-*.tar; do
        [ -f "$tarball" ] && cp -l "$tarball" "$cache/"
    done
fi
root="$work/root"
booted_root_prepare "$cache" "$root" "$(dpkg-deb -f "$deb" Depends), network-manager" \
    || fatal "cannot prepare the Debian root"
mkdir -p "$root/var/tmp/merlon-test"
cp "$deb" "$root/var/tmp/merlon-test/merlon-vpn.deb"

install -d -m 0755 "$root/etc/NetworkManager/conf.d" "$root/etc/NetworkManager/system-connections"
printf '[keyfile]\nunmanaged-devices=except:interface-name:nmlan0\n' \
    >"$root/etc/NetworkManager/conf.d/90-merlon-test.conf"
(umask 077 && printf '%s\n' '[connection]' 'id=lan' 'type=ethernet' 'interface-name=nmlan0' \
    '[ipv4]' 'method=auto' 'never-default=true' '[ipv6]' 'method=disabled' \
    >"$root/etc/NetworkManager/system-connections/lan.nmconnection")
rm -f "$root/etc/resolv.conf"
: >"$root/etc/resolv.conf"

# The probe of the reboot rows: a service that starts with the network, as the ones that talked
# in the clear did, and tries the outside (UDP and TCP to the gateway, a name on the LAN's
# resolver) every 50 ms for 20 s. It runs only when the test enables it.
cat >"$root/etc/systemd/system/merlon-probe.service" <<'UNIT'
[Unit]
Description=Tries the outside as soon as the network is online
Wants=network-online.target
After=network-online.target

[Service]
ExecStart=/bin/bash -c 'for i in $(seq 400); do (echo probe >/dev/udp/10.201.1.1/9) 2>/dev/null; timeout 0.05 getent hosts probe$i.merlon.test >/dev/null; timeout 0.05 bash -c "exec 3<>/dev/tcp/10.201.1.1/9" 2>/dev/null; done'

[Install]
WantedBy=multi-user.target
UNIT

# --- the network ---------------------------------------------------------------------------
package_test_network_up "$root"
lan_ns="mvpn-$NETNS_ID-lan"
ip netns add "$lan_ns" || fatal "cannot make the LAN namespace"
NETNS_CREATED+=("$lan_ns")
ip -n "$lan_ns" link set lo up
ip -n "$NETNS_CLIENT" link add nmlan0 type veth peer name lan0 netns "$lan_ns" || fatal "cannot link the LAN"
ip -n "$lan_ns" addr add "$lan_addr/24" dev lan0
ip -n "$lan_ns" link set lan0 up

wait_line() { netns_wait_for 300 grep -qx "$2" "$1"; }
dns_stub() {
    : >"$NETNS_TMPDIR/$4.log"
    ip netns exec "$1" "$python" "$source_dir/tests/netns/dns_stub.py" "$2" "$3" "$NETNS_TMPDIR/$4.log" \
        >"$NETNS_TMPDIR/$4.out" 2>&1 &
    netns_track_pid $!
    wait_line "$NETNS_TMPDIR/$4.out" ready || fatal "the $4 DNS server did not start"
}
dns_stub "$lan_ns" "$lan_addr" "$lan_answer" lan-dns
dns_stub "$NETNS_SERVER" "$WG_SERVER_TUNNEL_ADDR" "$tunnel_answer" tunnel-dns
# Leases of an hour: the uplink's address and routes stay as they are through the whole test.
ip netns exec "$lan_ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
    --interface=lan0 --bind-interfaces --dhcp-range=10.203.1.50,10.203.1.99,255.255.255.0,1h \
    --dhcp-option=option:dns-server,"$lan_addr" --dhcp-option=option:router \
    --dhcp-leasefile="$NETNS_TMPDIR/leases" --pid-file= --log-facility="$NETNS_TMPDIR/dnsmasq.log" &
netns_track_pid $!
package_test_start_backend "$NETNS_CLIENT" --wg-dns "$WG_SERVER_TUNNEL_ADDR"

# --- boot ----------------------------------------------------------------------------------
BOOTED_ROOT_NSPAWN_EXTRA=(--resolv-conf=off)
machine="mvpn-life-$$"
booted_root_boot "$root" "$machine" "$NETNS_CLIENT" || fatal "the root did not boot"
inside() { booted_root_exec "$@"; }
resolv="$root/etc/resolv.conf"
names_only() { [ "$(grep -E '^[[:space:]]*nameserver' "$resolv" | awk '{ print $2 }' | sort -u)" = "$1" ]; }
lan_file() { names_only "$lan_addr"; }
wait_lan_file() {
    local deadline=$((SECONDS + $1))
    until lan_file; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}
resolve() { inside timeout 10 getent ahostsv4 "$1" 2>/dev/null | awk 'NR == 1 { print $1 }'; }
global_dns() {
    inside busctl get-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
        org.freedesktop.NetworkManager GlobalDnsConfiguration 2>&1
}
nm_up() {
    booted_root_wait_for 60 systemctl is-active --quiet NetworkManager && wait_lan_file 90
}
nm_up || fatal "NetworkManager did not bring up the LAN"
inside useradd -m -s /bin/bash "$member" || fatal "cannot add the user $member"

# --- the machine's network state, one file per column ----------------------------------------
columns=(nft net4 net6 links resolv nm_global nm_intern ours)
# state_of DIR GONE: the state now into DIR; GONE=1 once the package is removed (its runtime
# folder then counts as ours too).
state_of() {
    local dir="$1" gone="$2" ns="$NETNS_CLIENT"
    mkdir -p "$dir"
    ip netns exec "$ns" nft list ruleset >"$dir/nft" 2>&1
    # Kernel-made link-local entries come and go with duplicate detection: never the tunnel's.
    { ip -n "$ns" -4 route show table all; ip -n "$ns" -4 rule show; } >"$dir/net4" 2>&1
    { ip -n "$ns" -6 route show table all; ip -n "$ns" -6 rule show; } 2>&1 | grep -v 'fe80::' >"$dir/net6"
    ip -n "$ns" -o link show | awk '{ sub(/@.*/, "", $2); print $2 }' | sort >"$dir/links"
    cat "$resolv" >"$dir/resolv" 2>&1
    if inside systemctl is-active --quiet NetworkManager; then
        global_dns >"$dir/nm_global"
    else
        echo "NetworkManager not running" >"$dir/nm_global"
    fi
    # The global DNS sections of NetworkManager's own file (it rewrites the rest as it likes).
    awk '/^\[/ { keep = ($0 ~ /global-dns/) } keep && NF' \
        "$root/var/lib/NetworkManager/NetworkManager-intern.conf" >"$dir/nm_intern" 2>/dev/null
    "$python" - "$root/var/lib/merlon-tunneld" >"$dir/ours" <<'PY'
import json, os, sys
folder = sys.argv[1]
if os.path.isfile(os.path.join(folder, "tunnel.conf")):
    print("kept tunnel")
try:
    with open(os.path.join(folder, "state.json")) as f:
        state = json.load(f)
except FileNotFoundError:
    state = {}
for key in sorted(state.get("records", {})):
    print("record", key)
for path in sorted(state.get("files", {})):
    print("file record", path)
PY
    if [ "$gone" = 1 ] && inside test -e /run/merlon-vpn; then
        echo "runtime folder /run/merlon-vpn" >>"$dir/ours"
    fi
}
state_of "$work/baseline" 1
check "before the install: no global DNS in NetworkManager ($(cat "$work/baseline/nm_global"))" \
    test "$(cat "$work/baseline/nm_global")" = "a{sv} 0"

# --- the package and the member ------------------------------------------------------------
installed=0
install_package() {
    local out
    out="$(inside apt-get install -y -q --no-install-recommends /var/tmp/merlon-test/merlon-vpn.deb 2>&1)" \
        || { echo "$out" >&2; return 1; }
    booted_root_wait_for 30 systemctl is-active --quiet "$service" || return 1
    if [ "$installed" = 0 ]; then
        inside adduser --quiet "$member" merlon-vpn || return 1
        member_cli store file >/dev/null 2>&1 || return 1
        out="$(printf '%s\n' "$demo_password" | booted_root_exec runuser -u "$member" -- "$cli" login "$demo_email" 2>&1)" \
            || { echo "$out" >&2; return 1; }
        member_cli consent --accept >/dev/null 2>&1 || return 1
        installed=1
    fi
}
member_cli() { booted_root_exec runuser -u "$member" -- "$cli" "$@"; }
tunnel_ping() { ip netns exec "$NETNS_CLIENT" ping -c 1 -W 2 "$WG_SERVER_TUNNEL_ADDR" >/dev/null 2>&1; }
connected() { member_cli status 2>&1 | grep -q "VPN connecté" && tunnel_ping; }
wait_connected() {
    local deadline=$((SECONDS + $1))
    until connected; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}
# The start of every row: installed, connected, our resolver in force through NetworkManager.
connect_member() {
    install_package || return 1
    member_cli connect >/dev/null 2>&1
    wait_connected 60 || return 1
    grep -q "\"$WG_SERVER_TUNNEL_ADDR\"" <<<"$(global_dns)" || return 1
    [ "$(resolve "${row//_/-}.merlon.test")" = "$tunnel_answer" ]
}
apt_remove() { inside apt-get "$1" -y -q merlon-vpn >"$work/$row.apt.log" 2>&1; }

# The machine the next row starts from, whatever this one left: package purged, the protection
# and rules that would cut the network gone, NetworkManager running without a global DNS.
# (Only reached for a row that already failed, or to end one that keeps the package.)
back_to_baseline() {
    inside apt-get purge -y -q merlon-vpn >/dev/null 2>&1
    inside systemctl reset-failed "$service" >/dev/null 2>&1
    ip netns exec "$NETNS_CLIENT" nft delete table inet merlon >/dev/null 2>&1
    local family pref
    for family in -4 -6; do
        for pref in 32764 32765; do
            while ip -n "$NETNS_CLIENT" "$family" rule del pref "$pref" >/dev/null 2>&1; do :; done
        done
    done
    inside systemctl start NetworkManager >/dev/null 2>&1
    nm_up
    inside busctl set-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
        org.freedesktop.NetworkManager GlobalDnsConfiguration a{sv} 0 >/dev/null 2>&1
    wait_lan_file 30
}

# A reboot of the machine. The container shares the test's network namespace, which outlives
# it: what a real reboot loses in the kernel (the nft ruleset, policy rules, the uplink's
# address and the routes of the tunnel table) is dropped by hand while it is down. The wire is
# watched from before the boot until the row ends the capture (stop_watching).
reboot_machine() {
    local probe="${1:-0}"
    [ "$probe" = 1 ] && inside systemctl enable merlon-probe.service >/dev/null 2>&1
    booted_root_poweroff
    ip netns exec "$NETNS_CLIENT" nft flush ruleset
    local family pref
    for family in -4 -6; do
        for pref in 32764 32765; do
            while ip -n "$NETNS_CLIENT" "$family" rule del pref "$pref" >/dev/null 2>&1; do :; done
        done
        ip -n "$NETNS_CLIENT" "$family" route flush table 51820 >/dev/null 2>&1
    done
    ip -n "$NETNS_CLIENT" addr flush dev nmlan0
    ip -n "$NETNS_CLIENT" link set nmlan0 down
    # The container may share the host's boot id (systemd-nspawn 252 does, 257 does not): the
    # helper's record names another boot, as after a real one, whatever this bed reads.
    [ -f "$root/var/lib/merlon-tunneld/boot_id" ] \
        && echo 6f1d2c3b-0000-4000-8000-0000000000b2 >"$root/var/lib/merlon-tunneld/boot_id"
    : >"$NETNS_TMPDIR/lan-dns.log"
    ip netns exec "$NETNS_GATEWAY" tcpdump -i vc -n -U -w "$work/$row.uplink.pcap" 'ip or ip6' \
        >"$work/$row.uplink.tcpdump" 2>&1 &
    capture_uplink=$!
    netns_track_pid "$capture_uplink"
    ip netns exec "$lan_ns" tcpdump -i lan0 -n -U -w "$work/$row.lan.pcap" 'ip or ip6' \
        >"$work/$row.lan.tcpdump" 2>&1 &
    capture_lan=$!
    netns_track_pid "$capture_lan"
    netns_wait_for 100 grep -q "listening on" "$work/$row.uplink.tcpdump" || return 1
    netns_wait_for 100 grep -q "listening on" "$work/$row.lan.tcpdump" || return 1
    booted_root_boot "$root" "$machine" "$NETNS_CLIENT" || return 1
    booted_root_wait_for 60 systemctl is-active --quiet NetworkManager
}
stop_watching() {
    inside systemctl disable --now merlon-probe.service >/dev/null 2>&1
    netns_stop_pid "$capture_uplink"
    netns_stop_pid "$capture_lan"
}
# What left the client outside the tunnel: on the uplink anything but WireGuard's UDP to the
# endpoint; on the LAN anything but DHCP. Empty when nothing leaked.
leaks() {
    local endpoint_host="${WG_SERVER_ENDPOINT%:*}" endpoint_port="${WG_SERVER_ENDPOINT##*:}"
    tcpdump -n -r "$work/$row.uplink.pcap" \
        "src host $client_addr and not (udp and dst host $endpoint_host and dst port $endpoint_port)" 2>/dev/null
    # Neighbour discovery and multicast listener reports stay on the link (link-local groups).
    tcpdump -n -r "$work/$row.lan.pcap" "not (udp and (port 67 or port 68)) and not (ip6 and dst net ff02::/16) and not icmp6" 2>/dev/null \
        | grep -v " > 10.203.1.[5-9][0-9]\.\| $lan_addr > "
    [ -s "$NETNS_TMPDIR/lan-dns.log" ] && sed 's/^/LAN resolver asked: /' "$NETNS_TMPDIR/lan-dns.log"
}
# The probe ran: its unit started, and the outside was tried after the uplink had its address.
probe_ran() { inside systemctl show -P ExecMainStartTimestampMonotonic merlon-probe.service | grep -qv '^0$'; }

# --- the paths -----------------------------------------------------------------------------
# Each row function walks its path from connect_member on, and says whether the package is
# gone at the end (gone=1) for the comparison. Failures of a step are checks of their own.
row_disconnect() {
    check "$row: disconnect" member_cli disconnect
    check "$row: the LAN's resolver is back" wait_lan_file 30
    gone=0
}
row_remove() {
    check "$row: apt remove" apt_remove remove
    gone=1
}
row_purge() {
    check "$row: apt purge" apt_remove purge
    check "$row: systemctl --failed does not list the unit" \
        test -z "$(inside systemctl --failed --no-legend --plain | grep merlon)"
    gone=1
}
row_service_stop() {
    # An administrator's deliberate stop: the machine is online again, the user's tunnel stays
    # kept (the one thing of ours left), and starting the service brings it back.
    check "$row: systemctl stop" inside systemctl stop "$service"
    check "$row: the LAN's resolver is back" wait_lan_file 30
    expect_ours="kept tunnel"
    gone=0
}
row_kill9_remove() {
    # The removal comes while the unit waits its restart delay with nothing running: a longer
    # delay for this row makes sure the restart cannot come first.
    inside mkdir -p "/run/systemd/system/$service.d"
    printf '[Service]\nRestartSec=120s\n' | inside tee "/run/systemd/system/$service.d/slow-restart.conf" >/dev/null
    inside systemctl daemon-reload
    inside systemctl kill -s KILL "$service"
    check "$row: the helper is dead when the removal starts" \
        booted_root_wait_for 10 sh -c "systemctl show -P SubState $service | grep -qx auto-restart"
    check "$row: apt remove" apt_remove remove
    inside rm -rf "/run/systemd/system/$service.d"
    inside systemctl daemon-reload
    gone=1
}
row_kill9_settled_remove() {
    inside systemctl kill -s KILL "$service"
    check "$row: the restarted helper brought the tunnel back" wait_connected 60
    check "$row: apt remove" apt_remove remove
    gone=1
}
row_crashloop_purge() {
    local n
    for n in $(seq 10); do
        inside systemctl is-failed --quiet "$service" && break
        booted_root_wait_for 30 systemctl is-active --quiet "$service" || break
        inside systemctl kill -s KILL "$service"
        booted_root_wait_for 10 sh -c "systemctl is-failed --quiet $service || systemctl show -P SubState $service | grep -qx auto-restart"
    done
    check "$row: the crash loop ended the unit failed" booted_root_wait_for 30 systemctl is-failed --quiet "$service"
    check "$row: apt purge" apt_remove purge
    check "$row: systemctl --failed does not list the unit" \
        test -z "$(inside systemctl --failed --no-legend --plain | grep merlon)"
    gone=1
}
row_nm_stopped_disconnect() {
    inside systemctl stop NetworkManager
    check "$row: disconnect while NetworkManager is stopped" member_cli disconnect
    inside systemctl start NetworkManager
    check "$row: NetworkManager is back" nm_up
    check "$row: NetworkManager has no global DNS once back" \
        booted_root_wait_for 30 sh -c "busctl get-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager org.freedesktop.NetworkManager GlobalDnsConfiguration | grep -qx 'a{sv} 0'"
    check "$row: the LAN's resolver is back" wait_lan_file 30
    gone=0
}
row_reboot_connected() {
    # A tunnel comes back at boot only when its user asked for it.
    check "$row: \"connect at start-up\" on" member_cli settings connect-at-startup on
    check "$row: the machine reboots" reboot_machine 1
    check "$row: the tunnel is back after the boot" wait_connected 90
    check "$row: the probe tried the outside during the boot" probe_ran
    stop_watching
    local leaked
    leaked="$(leaks)"
    check "$row: no packet left outside the tunnel from the boot on" test -z "$leaked"
    [ -z "$leaked" ] || head -20 <<<"$leaked" >&2
    check "$row: names resolve through the tunnel" test "$(resolve "${row//_/-}-after.merlon.test")" = "$tunnel_answer"
    check "$row: disconnect" member_cli disconnect
    check "$row: the LAN's resolver is back" wait_lan_file 30
    gone=0
}
row_reboot_disconnected() {
    check "$row: disconnect" member_cli disconnect
    check "$row: the machine reboots" reboot_machine 0
    stop_watching
    check "$row: the service runs after the boot" booted_root_wait_for 30 systemctl is-active --quiet "$service"
    check "$row: no tunnel came back" test "$(member_cli status 2>&1 | grep -c 'VPN connecté')" = 0
    gone=0
}
row_remove_reinstall() {
    check "$row: apt remove" apt_remove remove
    check "$row: the kept tunnel went with the removal" test ! -e "$root/var/lib/merlon-tunneld/tunnel.conf"
    check "$row: reinstall" install_package
    # A kept tunnel has its protection in force before the service is ready: the table would be
    # there by now.
    check "$row: no tunnel came back with the reinstall" test "$(member_cli status 2>&1 | grep -c 'VPN connecté')" = 0
    gone=0
}

rows=(disconnect service_stop remove purge kill9_remove kill9_settled_remove crashloop_purge nm_stopped_disconnect
    reboot_connected reboot_disconnected remove_reinstall)
[ "${#only_rows[@]}" -gt 0 ] && rows=("${only_rows[@]}")

table="$work/table.txt"
printf '%-24s' "path" >"$table"
printf ' %-10s' "${columns[@]}" >>"$table"
printf '\n' >>"$table"
for row in "${rows[@]}"; do
    declare -F "row_$row" >/dev/null || fatal "no such row: $row"
    log "--- $row"
    failed_before=${#failures[@]}
    gone=0
    expect_ours=
    if connect_member; then
        ok "$row: installed and connected through the tunnel"
        "row_$row"
        state_of "$work/$row" "$gone"
        printf '%-24s' "$row" >>"$table"
        # A row may leave one thing of ours on purpose (what it says it keeps).
        expected="$work/baseline"
        if [ -n "$expect_ours" ]; then
            expected="$work/$row.expected"
            cp -r "$work/baseline" "$expected"
            printf '%s\n' "$expect_ours" >"$expected/ours"
        fi
        for column in "${columns[@]}"; do
            if cmp -s "$expected/$column" "$work/$row/$column"; then
                printf ' %-10s' same >>"$table"
            else
                printf ' %-10s' DIFFERS >>"$table"
                bad "$row: $column is not as before the install"
                diff -u "$expected/$column" "$work/$row/$column" | sed 's/^/    /' >&2
            fi
        done
        printf '\n' >>"$table"
        if [ "$row" = service_stop ]; then
            inside systemctl start "$service"
            check "$row: starting the service brings the kept tunnel back" wait_connected 60
        fi
    else
        bad "$row: installed and connected through the tunnel"
        printf '%-24s %s\n' "$row" "(not connected: not walked)" >>"$table"
    fi
    if [ "$gone" = 0 ] || [ "${#failures[@]}" -gt "$failed_before" ]; then
        back_to_baseline
    fi
done

echo
cat "$table"
package_test_finish "$service" inside
log "every path leaves the machine as it was before the install"
exit 0
