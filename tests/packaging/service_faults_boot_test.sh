#!/usr/bin/env bash
# What a member reads and what the traffic does when the tunnel service goes away under a
# connected tunnel, on the package as installed: the .deb from this build folder installed with
# apt into a Debian root booted with systemd as PID 1 (systemd-nspawn) in the client namespace
# of testbed/netns_lib.sh, the dev backend and the WireGuard server as in boot_test.sh.
#
# One row per path of the service's life (a stop, with and without "always require the VPN",
# kill -9 during the restart delay and after the restart, a crash loop that ends the unit
# failed, the starts that follow, reboots connected and disconnected, with "connect at
# start-up" and with "always require the VPN"); for each, once the path has settled, the
# columns:
#
#   the member's `merlon-vpn-cli status --json`: stage, traffic_blocked, protection, reason,
#     lift, helper_running, and what the notice says (says: none | not_started (the service is
#     not running and holds nothing) | stopped_blocked | crashed_blocked |
#     always_require_blocked)
#   the marker /run/merlon-vpn/state.json: helper (running, running-dead for a pid that no
#     longer runs, stopped) / protection
#   table: `nft list table inet merlon` lists a table
#   tunnel: a ping through the tunnel to the WireGuard server's address answers
#   lan: a ping to the gateway on the client's own network answers
#
# A reboot is played as the bed can: the container powers off, what a reboot loses in the
# kernel of the shared namespace (the ruleset, policy rules, the tunnel's routing table) is
# dropped, the helper's boot record names another boot (the container shares the host's boot
# id), and the root boots again.
#
#   service_faults_boot_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 where a root cannot be built or booted, 1 when a cell differs.
set -uo pipefail
build="$(realpath "${1:?usage: service_faults_boot_test.sh BUILD_DIR SOURCE_DIR}")"
source_dir="$(realpath "${2:?usage: service_faults_boot_test.sh BUILD_DIR SOURCE_DIR}")"

# shellcheck source=../../testbed/booted_root.sh
source "$source_dir/testbed/booted_root.sh"
# shellcheck source=../../testbed/netns_lib.sh
source "$source_dir/testbed/netns_lib.sh"
# shellcheck source=package_test_lib.sh
source "$source_dir/tests/packaging/package_test_lib.sh"
package_test_init service-faults-test

booted_root_skip_unless_possible
netns_skip_unless_possible
command -v cpack >/dev/null || booted_root_skip "cpack is missing"
python="$(command -v python3)" || booted_root_skip "python3 is missing (dev backend)"

service=merlon-tunneld.service
cli=/usr/bin/merlon-vpn-cli
marker=/run/merlon-vpn/state.json
member=mvpnmember
demo_email=demo@merlon.test
demo_password=merlon-demo-2026
lan_addr=10.201.1.1

# --- the package and the root (boot_test.sh's root, same cache) ----------------------------
work="$build/service-faults-test"
rm -rf "$work"
package_test_pack "$build" "$work"
package_test_backend_settings "$build"
cache="$build/debian-root-cache"
root="$work/root"
booted_root_prepare "$cache" "$root" "$(dpkg-deb -f "$deb" Depends), python3, wireguard-tools" \
    || fatal "cannot prepare the Debian root"
mkdir -p "$root/var/tmp/merlon-test"
cp "$deb" "$root/var/tmp/merlon-test/merlon-vpn.deb"

package_test_network_up "$root"
package_test_start_backend "$NETNS_CLIENT"

machine="mvpn-faults-$$"
booted_root_boot "$root" "$machine" "$NETNS_CLIENT" || fatal "the root did not boot"
inside() { booted_root_exec "$@"; }
member_cli() { booted_root_exec runuser -u "$member" -- "$cli" "$@"; }

out="$(inside apt-get install -y -q --no-install-recommends /var/tmp/merlon-test/merlon-vpn.deb 2>&1)" \
    || { echo "$out" >&2; fatal "apt could not install the package"; }
booted_root_wait_for 30 systemctl is-active --quiet "$service" || fatal "the service is not active after the install"
inside useradd -m -s /bin/bash "$member" || fatal "cannot add the user $member"
inside adduser --quiet "$member" merlon-vpn || fatal "cannot add $member to the group"
member_cli store file >/dev/null 2>&1 || fatal "store file failed"
out="$(printf '%s\n' "$demo_password" | booted_root_exec runuser -u "$member" -- "$cli" login "$demo_email" 2>&1)" \
    || { echo "$out" >&2; fatal "login failed"; }
member_cli consent --accept >/dev/null 2>&1 || fatal "consent failed"

tunnel_ping() { ip netns exec "$NETNS_CLIENT" ping -c 1 -W 2 "$WG_SERVER_TUNNEL_ADDR" >/dev/null 2>&1; }
lan_ping() { ip netns exec "$NETNS_CLIENT" ping -c 1 -W 2 "$lan_addr" >/dev/null 2>&1; }
connected() { member_cli status 2>&1 | grep -q "VPN connecté" && tunnel_ping; }
wait_connected() {
    local deadline=$((SECONDS + $1))
    until connected; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}
ensure_connected() {
    connected && return 0
    member_cli connect >/dev/null 2>&1
    wait_connected 60
}
substate_is() { booted_root_wait_for "$1" sh -c "systemctl show -P SubState $service | grep -qx $2"; }

# A reboot, as described at the top. Starts from a running root and ends with the service's
# start over (active, or whatever it became).
reboot_machine() {
    booted_root_poweroff
    local family pref
    ip netns exec "$NETNS_CLIENT" nft flush ruleset
    for family in -4 -6; do
        for pref in 32764 32765; do
            while ip -n "$NETNS_CLIENT" "$family" rule del pref "$pref" >/dev/null 2>&1; do :; done
        done
        ip -n "$NETNS_CLIENT" "$family" route flush table 51820 >/dev/null 2>&1
    done
    [ -f "$root/var/lib/merlon-tunneld/boot_id" ] \
        && echo 6f1d2c3b-0000-4000-8000-0000000000b1 >"$root/var/lib/merlon-tunneld/boot_id"
    booted_root_boot "$root" "$machine" "$NETNS_CLIENT" || return 1
    booted_root_wait_for 60 sh -c "systemctl is-active --quiet $service || systemctl is-failed --quiet $service"
}

# --- the columns -----------------------------------------------------------------------------
columns=(stage traffic_blocked protection reason lift helper_running says marker table tunnel lan)
# cells: the row's columns as one line of "name=value" words, read now.
cells() {
    local status marker_json table tunnel lan alive
    status="$(member_cli status --json 2>/dev/null | tail -1)"
    marker_json="$(inside cat "$marker" 2>/dev/null)"
    inside nft list table inet merlon >/dev/null 2>&1 && table=yes || table=no
    tunnel_ping && tunnel=yes || tunnel=no
    lan_ping && lan=yes || lan=no
    # The marker's pid is the container's: whether it still runs is asked in there.
    inside sh -c "kill -0 \$(sed -n 's/.*\"pid\": *\([0-9]*\).*/\\1/p' $marker 2>/dev/null) 2>/dev/null" && alive=1 || alive=0
    "$python" - "$status" "$marker_json" "$alive" <<'PY'
import json, sys
try:
    status = json.loads(sys.argv[1])
except ValueError:
    status = {}
def word(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return "[" + ",".join(value) + "]"
    return str(value)
notice = status.get("notice") or ""
error = status.get("tunnel_error") or ""
if notice.startswith("Le service de tunnel Merlon VPN s’est arrêté brutalement"):
    says = "crashed_blocked"
elif notice.startswith("Le service de tunnel Merlon VPN est arrêté"):
    says = "stopped_blocked"
elif notice.startswith("Le r\u00e9glage \u00ab\u00a0Toujours exiger le VPN"):
    says = "always_require_blocked"
elif notice:
    says = "other_notice"
elif "n'est pas démarré" in error:
    says = "not_started"
else:
    says = "none"
marker = "none"
if sys.argv[2]:
    try:
        m = json.loads(sys.argv[2])
        helper = m.get("helper")
        if helper == "running" and sys.argv[3] != "1":
            helper = "running-dead"
        marker = "%s/%s" % (helper, m.get("protection"))
    except ValueError:
        marker = "unreadable"
fields = [("stage", status.get("stage")), ("traffic_blocked", status.get("traffic_blocked")),
          ("protection", status.get("protection")), ("reason", status.get("reason")),
          ("lift", status.get("lift")), ("helper_running", status.get("helper_running")),
          ("says", says), ("marker", marker)]
print(" ".join("%s=%s" % (k, word(v)) for k, v in fields))
PY
    printf ' table=%s tunnel=%s lan=%s\n' "$table" "$tunnel" "$lan"
}

# --- the paths -------------------------------------------------------------------------------
# Each row walks its path until it has settled; a step that fails is a check of its own. The
# expected cells follow the rows, in the columns' order.
row_stop_connected() {
    check "$row: connected" ensure_connected
    check "$row: systemctl stop" inside systemctl stop "$service"
}
row_start_after_stop() {
    check "$row: systemctl start" inside systemctl start "$service"
    check "$row: the kept tunnel is back" wait_connected 60
}
row_stop_always_require() {
    check "$row: \"always require the VPN\" on" member_cli settings always-require on
    check "$row: connected" ensure_connected
    check "$row: systemctl stop" inside systemctl stop "$service"
}
row_start_after_always_require_stop() {
    check "$row: systemctl start" inside systemctl start "$service"
    check "$row: the kept tunnel is back" wait_connected 60
    check "$row: \"always require the VPN\" off" member_cli settings always-require off
}
row_kill9_in_restart_delay() {
    # The columns are read while the unit waits its restart delay with nothing running: a longer
    # delay for this row makes sure the restart cannot come first.
    check "$row: connected" ensure_connected
    inside mkdir -p "/run/systemd/system/$service.d"
    printf '[Service]\nRestartSec=600s\n' | inside tee "/run/systemd/system/$service.d/slow-restart.conf" >/dev/null
    inside systemctl daemon-reload
    inside systemctl kill -s KILL "$service"
    check "$row: the unit waits its restart delay" substate_is 10 auto-restart
}
row_start_after_kill9() {
    inside rm -rf "/run/systemd/system/$service.d"
    inside systemctl daemon-reload
    check "$row: systemctl start" inside systemctl start "$service"
    check "$row: the kept tunnel is back" wait_connected 60
}
row_kill9_restart_settled() {
    local pid
    # The rows before started the unit more often than anyone would in a minute: the restart is
    # judged from a fresh start counter, as after a real while.
    inside systemctl reset-failed "$service"
    check "$row: connected" ensure_connected
    pid="$(inside systemctl show -P MainPID "$service")"
    inside systemctl kill -s KILL "$service"
    check "$row: restarted by the unit" booted_root_wait_for 30 sh -c \
        "systemctl is-active --quiet $service && test \"\$(systemctl show -P MainPID $service)\" != $pid"
    check "$row: the kept tunnel is back" wait_connected 60
}
row_crash_loop_failed() {
    local n
    check "$row: connected" ensure_connected
    for n in $(seq 10); do
        inside systemctl is-failed --quiet "$service" && break
        booted_root_wait_for 30 systemctl is-active --quiet "$service" || break
        inside systemctl kill -s KILL "$service"
        booted_root_wait_for 10 sh -c "systemctl is-failed --quiet $service || systemctl show -P SubState $service | grep -qx auto-restart"
    done
    check "$row: the crash loop ended the unit failed" booted_root_wait_for 30 systemctl is-failed --quiet "$service"
}
row_start_after_failed() {
    inside systemctl reset-failed "$service"
    check "$row: systemctl start" inside systemctl start "$service"
    check "$row: the kept tunnel is back" wait_connected 60
}
row_reboot_connected() {
    check "$row: connected" ensure_connected
    check "$row: the machine reboots" reboot_machine
}
row_reboot_connected_connect_at_startup() {
    check "$row: \"connect at start-up\" on" member_cli settings connect-at-startup on
    check "$row: connected" ensure_connected
    check "$row: the machine reboots" reboot_machine
    check "$row: the tunnel is back after the boot" wait_connected 90
}
row_reboot_disconnected() {
    check "$row: connected" ensure_connected
    check "$row: disconnect" member_cli disconnect
    check "$row: the machine reboots" reboot_machine
    check "$row: the service runs after the boot" booted_root_wait_for 30 systemctl is-active --quiet "$service"
}
row_reboot_always_require() {
    check "$row: \"connect at start-up\" off" member_cli settings connect-at-startup off
    check "$row: \"always require the VPN\" on" member_cli settings always-require on
    check "$row: connected" ensure_connected
    check "$row: the machine reboots" reboot_machine
    # The setting brings the last tunnel back at boot, as "connect at start-up" does.
    check "$row: the tunnel is back after the boot" wait_connected 90
}
row_reboot_disconnected_always_require() {
    check "$row: disconnect" member_cli disconnect
    check "$row: the machine reboots" reboot_machine
    check "$row: the service runs after the boot" booted_root_wait_for 30 systemctl is-active --quiet "$service"
}
row_always_require_off_after_boot() {
    check "$row: \"always require the VPN\" off" member_cli settings always-require off
    check "$row: the table goes" booted_root_wait_for 10 sh -c '! nft list table inet merlon'
}

# row | stage traffic_blocked protection reason lift helper_running says | marker | table tunnel lan
connected_cells="connected false tunnel null [] true none running/tunnel yes yes no"
crashed_cells="disconnected true blocked helper_exited [start_service] false crashed_blocked running-dead/tunnel yes no no"
online_cells="disconnected false off null [] true none running/off no no yes"
expected=(
    "stop_connected disconnected false off null [] false not_started stopped/off no no yes"
    "start_after_stop $connected_cells"
    "stop_always_require disconnected true blocked helper_stopped [start_service] false stopped_blocked stopped/blocked yes no no"
    "start_after_always_require_stop $connected_cells"
    "kill9_in_restart_delay $crashed_cells"
    "start_after_kill9 $connected_cells"
    "kill9_restart_settled $connected_cells"
    "crash_loop_failed $crashed_cells"
    "start_after_failed $connected_cells"
    "reboot_connected $online_cells"
    "reboot_connected_connect_at_startup $connected_cells"
    "reboot_disconnected $online_cells"
    "reboot_always_require $connected_cells"
    "reboot_disconnected_always_require disconnected true blocked always_require [connect,disable_always_require] true always_require_blocked running/blocked yes no no"
    "always_require_off_after_boot $online_cells"
)

table="$work/table.txt"
{
    printf '%-38s' path
    printf ' %s' "${columns[@]}"
    printf '\n'
} >"$table"
for line in "${expected[@]}"; do
    read -r row rest <<<"$line"
    read -r -a want <<<"$rest"
    log "--- $row"
    "row_$row"
    got_line="$(cells)"
    printf '%-38s' "$row" >>"$table"
    i=0
    for column in "${columns[@]}"; do
        got="$(tr ' ' '\n' <<<"$got_line" | sed -n "s/^$column=//p")"
        if [ "$got" = "${want[$i]}" ]; then
            printf ' %s' "$got" >>"$table"
        else
            printf ' %s(want:%s)' "$got" "${want[$i]}" >>"$table"
            bad "$row: $column is $got, expected ${want[$i]}"
        fi
        i=$((i + 1))
    done
    printf '\n' >>"$table"
done

echo
cat "$table"
package_test_finish "$service" inside
log "every surface says what the traffic does, through stops, crashes and reboots"
exit 0
