#!/usr/bin/env bash
# The tunnel's DNS on a desktop where NetworkManager writes /etc/resolv.conf, with the package's
# service and its sandbox as they really apply: the .deb from this build folder is installed
# into a Debian root with Debian's network-manager (cached in the build folder), booted with
# systemd as PID 1 (systemd-nspawn) in the client network namespace of testbed/netns_lib.sh.
# NetworkManager manages one uplink, nmlan0, by DHCP from dnsmasq in a LAN namespace made here,
# which hands out the LAN's resolver (a logging DNS stub); the tunnel's resolver is another stub
# on the WireGuard server's tunnel address. While a member is connected:
#   - NetworkManager rewrites the file (its DNS reload, a reapply of the uplink, a new DHCP
#     lease) and someone else replaces it by rename: each time the tunnel's resolver is back in
#     the file within 20 s (the time is printed), names resolve through the tunnel, and the LAN
#     resolver hears nothing;
#   - a killed helper and a restarted service leave the same, and the connection comes back;
#   - after disconnect and after `systemctl stop`, the LAN's resolver is back and NetworkManager
#     has no global DNS configuration left;
#   - where NetworkManager refuses (a global DNS in its own configuration files), the helper
#     says so and writes the file itself: names still resolve through the tunnel.
#
#   nm_dns_boot_test.sh BUILD_DIR SOURCE_DIR [HELPER]
# HELPER: a merlon-tunneld binary run by the service in place of the package's (to try another
# build of the helper under the same conditions). Exits 77 where a root cannot be built or booted.
set -uo pipefail
build="$(realpath "${1:?usage: nm_dns_boot_test.sh BUILD_DIR SOURCE_DIR [HELPER]}")"
source_dir="$(realpath "${2:?usage: nm_dns_boot_test.sh BUILD_DIR SOURCE_DIR [HELPER]}")"
helper_override="${3:-}"

# shellcheck source=../../testbed/booted_root.sh
source "$source_dir/testbed/booted_root.sh"
# shellcheck source=../../testbed/netns_lib.sh
source "$source_dir/testbed/netns_lib.sh"
# shellcheck source=package_test_lib.sh
source "$source_dir/tests/packaging/package_test_lib.sh"
package_test_init nm-dns-test

booted_root_skip_unless_possible
netns_skip_unless_possible
command -v cpack >/dev/null || booted_root_skip "cpack is missing"
command -v dnsmasq >/dev/null || booted_root_skip "dnsmasq is not installed (scripts/setup installs dnsmasq-base)"
python="$(command -v python3)" || booted_root_skip "python3 is missing (dev backend)"

service=merlon-tunneld.service
cli=/usr/bin/merlon-vpn-cli
member=mvpnmember
demo_email=demo@merlon.test
demo_password=merlon-demo-2026
lan_addr=10.203.1.1
lan_answer=192.0.2.1
tunnel_answer=10.77.0.1

# --- the package ---------------------------------------------------------------------------
work="$build/nm-dns-test"
rm -rf "$work"
package_test_pack "$build" "$work"
package_test_backend_settings "$build"

# --- the root: its own cache (another set of packages than the boot test's root), seeded from
# that one's minbase and downloads when it has them ------------------------------------------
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

# NetworkManager as Debian ships it, managing nmlan0 alone (the client namespace's veth0 is the
# test's route to the WireGuard server and stays as it is) with DHCP, never as the default route.
install -d -m 0755 "$root/etc/NetworkManager/conf.d" "$root/etc/NetworkManager/system-connections"
printf '[keyfile]\nunmanaged-devices=except:interface-name:nmlan0\n' \
    >"$root/etc/NetworkManager/conf.d/90-merlon-test.conf"
(umask 077 && printf '%s\n' '[connection]' 'id=lan' 'type=ethernet' 'interface-name=nmlan0' \
    '[ipv4]' 'method=auto' 'never-default=true' '[ipv6]' 'method=disabled' \
    >"$root/etc/NetworkManager/system-connections/lan.nmconnection")
rm -f "$root/etc/resolv.conf"
: >"$root/etc/resolv.conf"

# --- the network ---------------------------------------------------------------------------
package_test_network_up "$root"
lan_ns="mvpn-$NETNS_ID-lan"
ip netns add "$lan_ns" || fatal "cannot make the LAN namespace"
NETNS_CREATED+=("$lan_ns")
ip -n "$lan_ns" link set lo up
ip -n "$NETNS_CLIENT" link add nmlan0 type veth peer name lan0 netns "$lan_ns" || fatal "cannot link the LAN"
ip -n "$lan_ns" addr add "$lan_addr/24" dev lan0
ip -n "$lan_ns" link set lan0 up

# wait_line FILE TEXT: until FILE has the line TEXT (a server saying it is ready).
wait_line() { netns_wait_for 300 grep -qx "$2" "$1"; }
# dns_stub NAMESPACE LISTEN ANSWER NAME: a logging DNS server; questions in $NETNS_TMPDIR/NAME.log.
dns_stub() {
    : >"$NETNS_TMPDIR/$4.log"
    ip netns exec "$1" "$python" "$source_dir/tests/netns/dns_stub.py" "$2" "$3" "$NETNS_TMPDIR/$4.log" \
        >"$NETNS_TMPDIR/$4.out" 2>&1 &
    netns_track_pid $!
    wait_line "$NETNS_TMPDIR/$4.out" ready || fatal "the $4 DNS server did not start"
}
dns_stub "$lan_ns" "$lan_addr" "$lan_answer" lan-dns
dns_stub "$NETNS_SERVER" "$WG_SERVER_TUNNEL_ADDR" "$tunnel_answer" tunnel-dns
# The LAN's DHCP: leases of two minutes, its resolver, no router (the uplink is not the way out).
ip netns exec "$lan_ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
    --interface=lan0 --bind-interfaces --dhcp-range=10.203.1.50,10.203.1.99,255.255.255.0,2m \
    --dhcp-option=option:dns-server,"$lan_addr" --dhcp-option=option:router \
    --dhcp-leasefile="$NETNS_TMPDIR/leases" --pid-file= --log-facility="$NETNS_TMPDIR/dnsmasq.log" &
netns_track_pid $!

package_test_start_backend "$NETNS_CLIENT" --wg-dns "$WG_SERVER_TUNNEL_ADDR"

# --- boot, NetworkManager on the LAN, the package --------------------------------------------
# The root's own resolv.conf, as on a machine: nspawn must not put the host's there.
BOOTED_ROOT_NSPAWN_EXTRA=(--resolv-conf=off)
booted_root_boot "$root" "mvpn-nm-$$" "$NETNS_CLIENT" || fatal "the root did not boot"
inside() { booted_root_exec "$@"; }
resolv="$root/etc/resolv.conf" # the root's file, read from here without entering it
# names_only SERVER: the file names that resolver and no other.
names_only() { [ "$(grep -E '^[[:space:]]*nameserver' "$resolv" | awk '{ print $2 }' | sort -u)" = "$1" ]; }
lan_file() { names_only "$lan_addr"; }
tunnel_file() { names_only "$WG_SERVER_TUNNEL_ADDR"; }
# wait_file WHAT SECONDS: until the file is the LAN's or the tunnel's.
wait_file() {
    local deadline=$((SECONDS + $2))
    until "$1"_file; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}
resolve() { inside getent ahostsv4 "$1" 2>/dev/null | awk 'NR == 1 { print $1 }'; }
lan_heard() { cat "$NETNS_TMPDIR/lan-dns.log"; }
global_dns() {
    inside busctl get-property org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
        org.freedesktop.NetworkManager GlobalDnsConfiguration 2>&1
}

check "NetworkManager runs" booted_root_wait_for 60 systemctl is-active --quiet NetworkManager
check "NetworkManager writes the LAN's resolver from DHCP" wait_file lan 90
echo "NetworkManager: $(inside nmcli -t -f RUNNING,VERSION general 2>&1 | head -1), $(inside busctl get-property \
    org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/DnsManager \
    org.freedesktop.NetworkManager.DnsManager Mode 2>&1) $(inside busctl get-property \
    org.freedesktop.NetworkManager /org/freedesktop/NetworkManager/DnsManager \
    org.freedesktop.NetworkManager.DnsManager RcManager 2>&1)"
check "without the tunnel, names resolve on the LAN" test "$(resolve before.merlon.test)" = "$lan_answer"

install_out="$(inside apt-get install -y -q --no-install-recommends /var/tmp/merlon-test/merlon-vpn.deb 2>&1)" \
    || { echo "$install_out" >&2; fatal "apt could not install the package"; }
booted_root_wait_for 30 systemctl is-active --quiet "$service" || fatal "the service did not start"
if [ -n "$helper_override" ]; then
    log "the service runs $helper_override"
    # Renamed into place: the running binary cannot be written over.
    cp "$helper_override" "$root/usr/sbin/merlon-tunneld.other" \
        && mv "$root/usr/sbin/merlon-tunneld.other" "$root/usr/sbin/merlon-tunneld" \
        || fatal "cannot put $helper_override in place"
    # An older helper may not tell systemd when it is ready.
    inside mkdir -p "/etc/systemd/system/$service.d"
    printf '[Service]\nType=simple\n' | inside tee "/etc/systemd/system/$service.d/other-helper.conf" >/dev/null
    inside systemctl daemon-reload
    inside systemctl restart "$service"
    booted_root_wait_for 30 systemctl is-active --quiet "$service" || fatal "the other helper did not start"
fi

inside useradd -m -s /bin/bash "$member" || fatal "cannot add the user $member"
inside adduser --quiet "$member" merlon-vpn || fatal "cannot add $member to the group"
member_cli() { booted_root_exec runuser -u "$member" -- "$cli" "$@"; }
member_cli store file >/dev/null 2>&1 || fatal "store file failed"
out="$(printf '%s\n' "$demo_password" | booted_root_exec runuser -u "$member" -- "$cli" login "$demo_email" 2>&1)" \
    || { echo "$out" >&2; fatal "login failed"; }
member_cli consent --accept >/dev/null 2>&1 || fatal "consent failed"
tunnel_ping() { ip netns exec "$NETNS_CLIENT" ping -c 1 -W 2 "$WG_SERVER_TUNNEL_ADDR" >/dev/null 2>&1; }
connected() { member_cli status 2>&1 | grep -q "VPN connecté" && tunnel_ping; }
wait_connected() {
    local deadline=$((SECONDS + $1))
    until connected; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}

# --- connected -----------------------------------------------------------------------------
out="$(member_cli connect 2>&1)"
check "connect succeeds" test $? = 0
grep -q "VPN connecté" <<<"$out" || echo "$out" >&2
check "the tunnel's resolver is in the file" wait_file tunnel 20
check "NetworkManager's global DNS configuration names it ($(global_dns))" grep -q "\"$WG_SERVER_TUNNEL_ADDR\"" <<<"$(global_dns)"
: >"$NETNS_TMPDIR/lan-dns.log"
check "names resolve through the tunnel" test "$(resolve first.merlon.test)" = "$tunnel_answer"

# rewrite NAME CMD...: CMD makes the file the LAN's again (or would); the tunnel's resolver must
# be back within 20 s, and names must resolve through the tunnel. Printed: how long the file
# named another resolver, as seen by polling it every 2 ms from outside (none: never seen).
rewrite() {
    local name="$1" poller
    shift
    "$python" - "$resolv" "$WG_SERVER_TUNNEL_ADDR" >"$work/window" 2>/dev/null <<'PY' &
import re, sys, time
path, ours = sys.argv[1], sys.argv[2]
def right():
    try:
        servers = set(re.findall(r"^\s*nameserver\s+(\S+)", open(path).read(), re.M))
    except OSError:
        servers = set()
    return servers == {ours}
print("watching", flush=True)
start = time.monotonic()
deadline, wrong_since = start + 30, None
while time.monotonic() < deadline:
    now = time.monotonic()
    if not right():
        wrong_since = wrong_since or now
    elif wrong_since:
        print(f"{(now - wrong_since) * 1000:.0f} ms", flush=True)
        sys.exit(0)
    elif now - start > 5:
        break  # right all along: the rewrite never showed another resolver
    time.sleep(0.002)
print("none" if wrong_since is None else "not back", flush=True)
PY
    poller=$!
    netns_track_pid "$poller"
    wait_line "$work/window" watching || bad "$name: the file is watched"
    "$@" >/dev/null 2>&1
    if wait_file tunnel 20; then
        wait "$poller" 2>/dev/null
        ok "$name: the tunnel's resolver is back in the file (another one was there for: $(tail -1 "$work/window"))"
    else
        netns_stop_pid "$poller"
        bad "$name: the tunnel's resolver is back in the file (it holds: $(tr '\n' ' ' <"$resolv"))"
    fi
    check "$name: names resolve through the tunnel" test "$(resolve "$name.merlon.test")" = "$tunnel_answer"
}
rename_replace() {
    inside sh -c "printf '# Generated by NetworkManager\nnameserver $lan_addr\n' >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf"
}
# A DHCP renewal: the lease handed out again makes NetworkManager apply it anew.
renew() { inside nmcli device reapply nmlan0 && inside nmcli device connect nmlan0; }
rewrite dns-reload inside nmcli general reload dns-rc
rewrite reapply inside nmcli device reapply nmlan0
rewrite dhcp-renewal renew
for round in 1 2 3; do
    rewrite "rename$round" rename_replace
done
check "the LAN resolver heard nothing while connected ($(lan_heard | tr '\n' ' '))" test -z "$(lan_heard)"
check "the questions went through the tunnel" grep -q rename3.merlon.test "$NETNS_TMPDIR/tunnel-dns.log"

# A helper killed while connected: the service's restart brings the tunnel back, with its DNS.
inside systemctl kill -s KILL "$service"
check "connected again after the helper was killed" wait_connected 60
rewrite after-kill rename_replace

# --- stopped -------------------------------------------------------------------------------
out="$(member_cli disconnect 2>&1)"
check "disconnect succeeds" test $? = 0
check "after disconnect the LAN's resolver is back in the file" wait_file lan 20
check "NetworkManager has no global DNS configuration left ($(global_dns))" test "$(global_dns)" = "a{sv} 0"
check "after disconnect names resolve on the LAN" test "$(resolve after.merlon.test)" = "$lan_answer"

# A service stopped while connected (shut-down, upgrade) hands the LAN's resolver back too.
out="$(member_cli connect 2>&1)"
check "connect again" wait_file tunnel 30
inside systemctl stop "$service"
check "after systemctl stop the LAN's resolver is back in the file" wait_file lan 20
check "and NetworkManager has no global DNS configuration left ($(global_dns))" test "$(global_dns)" = "a{sv} 0"

# An administrator's own global DNS in NetworkManager's configuration files: NetworkManager
# refuses ours; the helper says so and writes the file itself (the tunnel still resolves).
printf '[global-dns-domain-*]\nservers=%s\n' "$lan_addr" \
    | inside tee /etc/NetworkManager/conf.d/91-admin-dns.conf >/dev/null
inside nmcli general reload conf
# systemctl returns once the helper's socket takes clients, so the connect below finds it.
inside systemctl start "$service" || bad "the service starts again"
out="$(member_cli connect 2>&1)"
check "refused by NetworkManager: connect succeeds all the same" test $? = 0
grep -q "VPN connecté" <<<"$out" || echo "$out" >&2
check "the helper wrote the tunnel's resolver into the file itself" wait_file tunnel 20
journal="$(inside journalctl -u "$service" --no-pager -o cat 2>&1)"
check "the helper's journal tells the refusal" grep -q "NetworkManager refused" <<<"$journal"
# The started service brings the tunnel back as the connect comes in: rebuilding it then would
# make "VPN connecté" untrue for a moment, and a look-up in that moment would be refused.
check "the connect kept the tunnel the started service brought back" \
    grep -q "that tunnel is already running; it is kept" <<<"$journal"
: >"$NETNS_TMPDIR/lan-dns.log"
check "refused by NetworkManager: names resolve through the tunnel" test "$(resolve refused.merlon.test)" = "$tunnel_answer"
check "refused by NetworkManager: the LAN resolver heard nothing" test -z "$(lan_heard)"
member_cli disconnect >/dev/null 2>&1
check "refused by NetworkManager: after disconnect the LAN's resolver is back" wait_file lan 20

package_test_finish "$service" inside
log "the tunnel's resolvers stay in force under NetworkManager and the LAN's come back after"
exit 0
