#!/usr/bin/env bash
# The package where users run it: the .deb packed from this build folder is installed with apt
# into a fresh Debian root (cached in the build folder), that root is booted with systemd as
# PID 1 (systemd-nspawn), and inside it:
#   - the tunnel helper's service is active after the install and still active 10 s later
#     without a restart; its socket is root:merlon-vpn 0660; its sandbox as applied (CapEff,
#     CapBnd, NoNewPrivs, Seccomp in /proc/PID/status; /home empty and no file creatable under
#     /run, /run/systemd/system, /etc or /usr with its credentials, in its mount namespace);
#     systemd-analyze security rates the running unit 2.0 or lower;
#   - apt would pull no kernel even with Recommends;
#   - a user outside the merlon-vpn group is told to join it, also when no keyring answers;
#   - the package comes from a signed apt repository with a suite for the root's release
#     (packaging/apt_repository.sh, as scripts/package makes it), added as a user adds one;
#   - a member's whole command-line journey against the dev backend and a WireGuard server:
#     sign-in, consent, connect, traffic through the tunnel, the leak-protection table,
#     `systemctl restart` while connected (connected again), the next version published in the
#     repository and taken with `apt update && apt upgrade` while connected (connected again;
#     the outage is measured), disconnect, nothing left;
#   - "always require the VPN" turned on by a member blocks traffic with no tunnel up, after a
#     disconnect and while the service is stopped, says so in the status, and turned off leaves
#     the machine online; at a boot (played: another boot id, no table) the kept tunnel comes
#     back only with "connect at start-up" on;
#   - a helper that cannot start ends "failed" (the start limit), listed by systemctl --failed;
#   - apt purge leaves nothing of ours, and /run/wireguard keeps its owner and mode throughout.
# The container shares the client network namespace of testbed/netns_lib.sh, where the dev
# backend listens on 127.0.0.1 at the port the build was made for; the WireGuard server is in
# that library's server namespace, behind a gateway.
#
#   boot_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped, with the reason) where a root cannot be built or booted here.
set -uo pipefail
build="$(realpath "${1:?usage: boot_test.sh BUILD_DIR SOURCE_DIR}")"
source_dir="$(realpath "${2:?usage: boot_test.sh BUILD_DIR SOURCE_DIR}")"

# shellcheck source=../../testbed/booted_root.sh
source "$source_dir/testbed/booted_root.sh"
# shellcheck source=../../testbed/netns_lib.sh
source "$source_dir/testbed/netns_lib.sh"
# shellcheck source=package_test_lib.sh
source "$source_dir/tests/packaging/package_test_lib.sh"
package_test_init boot-test

booted_root_skip_unless_possible
netns_skip_unless_possible
command -v cpack >/dev/null || booted_root_skip "cpack is missing"
command -v python3 >/dev/null || booted_root_skip "python3 is missing (dev backend)"
for tool in reprepro gpg; do
    command -v "$tool" >/dev/null || booted_root_skip "$tool is missing (the apt repository; scripts/setup installs it)"
done

service=merlon-tunneld.service
socket=/run/merlon-vpn/tunneld.sock
cli=/usr/bin/merlon-vpn-cli
member=mvpnmember
outsider=mvpnoutsider
demo_email=demo@merlon.test
demo_password=merlon-demo-2026

# --- the package, and a second build of it with a higher version ---------------------------
work="$build/boot-test"
rm -rf "$work"
package_test_pack "$build" "$work"
version="$(dpkg-deb -f "$deb" Version)"
# The next rebuild for the same release, as its version would be: 1.0.0-1~deb12u1 -> ...u2.
if [[ "$version" =~ ^(.*u)([0-9]+)$ ]]; then
    upgrade_version="${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 1))"
else
    upgrade_version="$version+rebuild1"
fi
rm -rf "$work/repack"
dpkg-deb -R "$deb" "$work/repack" || fatal "cannot unpack $deb"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/repack/DEBIAN/control"
deb2="$work/package/merlon-vpn_${upgrade_version}_$(dpkg-deb -f "$deb" Architecture).deb"
dpkg-deb --root-owner-group -Zgzip -z1 -b "$work/repack" "$deb2" >/dev/null || fatal "cannot build the upgrade package"
rm -rf "$work/repack"

# The dev backend's address and key are the ones compiled into the package.
package_test_backend_settings "$build"

# --- the root ------------------------------------------------------------------------------
cache="$build/debian-root-cache"
root="$work/root"
# python3 and wireguard-tools: what the README's demo of the installed package needs besides it.
booted_root_prepare "$cache" "$root" "$(dpkg-deb -f "$deb" Depends), python3, wireguard-tools" \
    || fatal "cannot prepare the Debian root"

# --- the apt repository, its suite the root's release -------------------------------------
repository="$work/repository"
bash "$source_dir/packaging/apt_repository.sh" "$repository" "$BOOTED_ROOT_SUITE" "$deb" >"$work/repository.log" 2>&1 \
    || { cat "$work/repository.log" >&2; fatal "cannot make the apt repository"; }
# Added as a user adds a repository: its key in /usr/share/keyrings, a deb822 source naming it.
cp "$repository/merlon-vpn-archive-keyring.gpg" "$root/usr/share/keyrings/merlon-vpn-archive-keyring.gpg"
printf 'Types: deb\nURIs: file:/srv/merlon-repository\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$BOOTED_ROOT_SUITE" /usr/share/keyrings/merlon-vpn-archive-keyring.gpg \
    >"$root/etc/apt/sources.list.d/merlon-vpn.sources"

# --- the network: namespaces, WireGuard server, dev backend ---------------------------------
package_test_network_up "$root"
package_test_start_backend "$NETNS_CLIENT"

# --- boot ----------------------------------------------------------------------------------
# The source tree, read-only, for the README's demo command.
BOOTED_ROOT_NSPAWN_EXTRA=(--bind-ro="$source_dir:/opt/merlon-source" --bind-ro="$repository:/srv/merlon-repository")
booted_root_boot "$root" "mvpn-boot-$$" "$NETNS_CLIENT" || fatal "the root did not boot"
inside() { booted_root_exec "$@"; }
inside_fails() { ! booted_root_exec "$@" >/dev/null 2>&1; }
as_user() { local user="$1"; shift; booted_root_exec runuser -u "$user" -- "$@"; }

# wireguard-go's shared folder as wireguard-go itself makes it; ours must not change it.
inside install -d -m 0755 -o root -g root /run/wireguard
wg_dir_before="$(inside stat -c '%U:%G %a' /run/wireguard)"

snapshot() {
    inside find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
        -o -path /home -o -path /opt/merlon-source -o -path /srv/merlon-repository -o -path /var/tmp -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
        -o -path /var/lib/dpkg -o -path /var/lib/systemd \) -prune -o -print | sort
}
inside useradd -m -s /bin/bash "$member" || fatal "cannot add the user $member"
inside useradd -m -s /bin/bash "$outsider" || fatal "cannot add the user $outsider"

# Our repository's index, beside the Debian archive's that the root was made with.
out="$(inside apt-get update -q -o Dir::Etc::sourcelist=sources.list.d/merlon-vpn.sources \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 2>&1)" \
    || { echo "$out" >&2; fatal "apt cannot read the repository"; }
check "apt takes the repository's signature" test -z "$(grep -E '^(W|E):' <<<"$out")"
[ -z "$(grep -E '^(W|E):' <<<"$out")" ] || echo "$out" >&2
check "the repository offers $version" \
    grep -q "$version" <<<"$(inside apt-cache policy merlon-vpn 2>&1)"
# Recommends followed, as `apt install merlon-vpn` does by default: no kernel.
simulated="$(inside apt-get install -s merlon-vpn 2>&1)"
kernel="$(grep -E '^Inst (linux-image|linux-headers|initramfs-tools|dracut)' <<<"$simulated")"
check "apt would install no kernel with the package's Recommends" test -z "$kernel"
[ -z "$kernel" ] || echo "$kernel" >&2
# The root reaches no Debian mirror from the test's namespaces: its Debian sources are set
# aside, so that `apt update` below reads our repository alone.
inside mv /etc/apt/sources.list.d/debian.sources /etc/apt/debian.sources.offline 2>/dev/null
snapshot >"$work/before.txt"

install_out="$(inside apt-get install -y -q --no-install-recommends merlon-vpn 2>&1)" \
    || { echo "$install_out" >&2; fatal "apt could not install the package from the repository"; }
check "the repository's $version is installed" \
    test "$(inside dpkg-query -W -f '${Version}' merlon-vpn)" = "$version"
check "the install says how to join the group" grep -q "adduser" <<<"$install_out"

# --- the service ---------------------------------------------------------------------------
show() { inside systemctl show -P "$1" "$service"; }
booted_root_wait_for 30 systemctl is-active --quiet "$service"
check "the service is active after the install" inside systemctl is-active --quiet "$service"
check "the service is enabled" inside systemctl is-enabled --quiet "$service"
pid="$(show MainPID)"
restarts="$(show NRestarts)"
# The unit restarts a failing helper after 2 s: 10 s cover several rounds of that.
sleep 10
check "the service is still active 10 s later" inside systemctl is-active --quiet "$service"
check "the helper was not restarted (pid $pid, restarts $restarts)" \
    test "$(show MainPID)" = "$pid" -a "$(show NRestarts)" = 0 -a "$restarts" = 0
journal="$(inside journalctl -b -u "$service" --no-pager -o cat 2>&1)"
if grep -qiE 'cannot|operation not permitted' <<<"$journal"; then
    bad "the helper's journal shows a failure"
    echo "$journal" | tail -20 >&2
fi

check "the socket is root:merlon-vpn 0660" test "$(inside stat -c '%U:%G %a' "$socket")" = "root:merlon-vpn 660"
check "its folder is root:merlon-vpn 0750" test "$(inside stat -c '%U:%G %a' /run/merlon-vpn)" = "root:merlon-vpn 750"

status="$(inside cat "/proc/$pid/status")"
field() { awk -v f="$1:" '$1 == f { print $2 }' <<<"$status"; }
check "CapEff is CAP_NET_ADMIN alone ($(field CapEff))" test "$(field CapEff)" = 0000000000001000
check "CapBnd is CAP_NET_ADMIN alone ($(field CapBnd))" test "$(field CapBnd)" = 0000000000001000
check "NoNewPrivs is set ($(field NoNewPrivs))" test "$(field NoNewPrivs)" = 1
check "a seccomp filter is on ($(field Seccomp))" test "$(field Seccomp)" = 2

# The helper's own view of the file system, with its own credentials (root, its group, only
# CAP_NET_ADMIN): nothing in /home, and no file it could create outside its folders. Its root
# and working folder are taken too (-r -w): systemd moves the service's mount tree over "/",
# which a process entering only the mount namespace would not see.
gid="$(inside getent group merlon-vpn | cut -d: -f3)"
in_helper_ns() { inside nsenter -t "$pid" -m -r -w -- "$@"; }
as_helper() {
    in_helper_ns setpriv --bounding-set=-all,+net_admin --inh-caps=-all \
        --no-new-privs --regid="$gid" --clear-groups -- "$@"
}
home_view="$(in_helper_ns ls -A /home 2>&1)"
check "/home is empty to the helper (the users' homes are there outside)" \
    test $? = 0 -a -z "$home_view" -a -n "$(inside ls -A /home)"
[ "${pid:-0}" -gt 0 ] || bad "no helper process: the probes below prove nothing"
for dir in /run /run/systemd/system /etc /usr /var/lib; do
    if [ "${pid:-0}" -gt 0 ] && as_helper sh -c "echo probe >'$dir/merlon-probe'" 2>/dev/null; then
        bad "the helper can create files in $dir"
        in_helper_ns rm -f "$dir/merlon-probe"
    else
        ok "the helper cannot create files in $dir"
    fi
done
check "the helper can write its state folder" as_helper sh -c 'echo probe >/var/lib/merlon-tunneld/probe && rm /var/lib/merlon-tunneld/probe'

exposure="$(inside systemd-analyze security "$service" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
echo "live exposure of $service: ${exposure:-unknown}"
check "the running unit's exposure is 2.0 or lower" awk -v l="${exposure:-99}" 'BEGIN { exit !(l <= 2.0) }'
check "/run/wireguard keeps its owner and mode with the helper running" \
    test "$(inside stat -c '%U:%G %a' /run/wireguard)" = "$wg_dir_before"

# --- a user outside the group --------------------------------------------------------------
nbsp=$'\xc2\xa0' # the no-break space French typography puts inside guillemets
group_advice="Ajoutez-le au groupe merlon-vpn avec «${nbsp}sudo adduser $outsider merlon-vpn${nbsp}»"
out="$(as_user "$outsider" "$cli" connect 2>&1)"
check "outside the group, with no keyring: told to join the group" grep -qF "$group_advice" <<<"$out"
[[ "$out" == *"$group_advice"* ]] || echo "$out" >&2
as_user "$outsider" "$cli" store file >/dev/null 2>&1
out="$(as_user "$outsider" "$cli" connect 2>&1)"
check "outside the group, with a store but signed out: told to join the group" grep -qF "$group_advice" <<<"$out"
[[ "$out" == *"$group_advice"* ]] || echo "$out" >&2

# --- a member's journey --------------------------------------------------------------------
inside adduser --quiet "$member" merlon-vpn || fatal "cannot add $member to the group"
member_cli() { as_user "$member" "$cli" "$@"; }
member_cli store file >/dev/null 2>&1 || fatal "store file failed"
out="$(printf '%s\n' "$demo_password" | booted_root_exec runuser -u "$member" -- "$cli" login "$demo_email" 2>&1)" \
    || { echo "$out" >&2; fatal "login failed"; }
out="$(member_cli consent --accept 2>&1)" || { echo "$out" >&2; fatal "consent failed"; }
out="$(member_cli connect 2>&1)"
rc=$?
check "connect succeeds (exit $rc)" test "$rc" = 0
grep -q "VPN connecté" <<<"$out" || echo "$out" >&2

tunnel_ping() { ip netns exec "$NETNS_CLIENT" ping -c 1 -W 2 "${1:-$WG_SERVER_TUNNEL_ADDR}" >/dev/null 2>&1; }
connected() { member_cli status 2>&1 | grep -q "VPN connecté" && tunnel_ping; }
# wait_connected SECONDS: the CLI reports connected and traffic passes, within SECONDS.
wait_connected() {
    local deadline=$((SECONDS + $1))
    until connected; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.2
    done
}
check "traffic passes through the tunnel" tunnel_ping
check "and reaches a host behind the server" tunnel_ping "$BEHIND_HOST_ADDR"
table="$(inside nft list table inet merlon 2>&1)"
check "the leak-protection table is in place, dropping by default" grep -q "policy drop" <<<"$table"
check "status says connected" connected

# A restart that no user asked for brings the user's tunnel back.
inside systemctl restart "$service"
# The unit waits for the helper's readiness: a client started right after finds the socket.
check "the socket is there as soon as systemctl restart returns" inside test -S "$socket"
check "connected again after systemctl restart" wait_connected 60

# The next version published while the member is connected, taken the way an installed user
# gets it; the outage is the longest gap between ping replies during it.
bash "$source_dir/packaging/apt_repository.sh" "$repository" "$BOOTED_ROOT_SUITE" "$deb2" >>"$work/repository.log" 2>&1 \
    || { cat "$work/repository.log" >&2; fatal "cannot publish $upgrade_version"; }
ip netns exec "$NETNS_CLIENT" ping -D -n -i 0.2 -W 1 "$WG_SERVER_TUNNEL_ADDR" >"$work/upgrade-ping.log" 2>&1 &
ping_pid=$!
netns_track_pid "$ping_pid"
upgrade_start=$SECONDS
out="$(inside sh -c 'apt update && apt upgrade -y' 2>&1)" \
    || { echo "$out" >&2; bad "apt update && apt upgrade failed"; }
check "the upgrade installed $upgrade_version" \
    test "$(inside dpkg-query -W -f '${Version}' merlon-vpn)" = "$upgrade_version"
check "connected again after the upgrade" wait_connected 60
upgrade_seconds=$((SECONDS - upgrade_start))
netns_stop_pid "$ping_pid"
outage="$(awk -F'[][]' '/bytes from/ { t = $2 + 0; if (last != "" && t - last > gap) gap = t - last; last = t }
    END { if (last == "") print "no reply"; else printf "%.1f s", gap }' "$work/upgrade-ping.log")"
echo "upgrade while connected: longest gap between replies $outage (pings every 0.2 s; upgrade and reconnection took ${upgrade_seconds} s)"

out="$(member_cli disconnect 2>&1)"
check "disconnect succeeds" test $? = 0
# The tunnel's device goes right after the disconnect is told, in the background.
only_own_links() { test -z "$(ip -n "$NETNS_CLIENT" -o link show | grep -v -E '^[0-9]+: (lo|veth0)[:@]')"; }
own_links_within() {
    local deadline=$((SECONDS + $1))
    until only_own_links; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}
check "no interface but the namespace's own is left" own_links_within 10
check "no leak-protection table is left" test -z "$(inside nft list tables 2>/dev/null | grep merlon)"
check "no policy rule is left" test "$(ip -n "$NETNS_CLIENT" -4 rule show | wc -l)" = 3
check "traffic no longer goes through a tunnel" test "$(tunnel_ping && echo through)" = ""

# --- the owner's choice: always require the VPN, across a disconnect and the service's stop --
lan_answers() { ip netns exec "$NETNS_CLIENT" ping -c 1 -W 1 10.201.1.1 >/dev/null 2>&1; }
lan_silent_within() {
    local deadline=$((SECONDS + $1))
    while lan_answers; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}
table_of_ours() { inside nft list tables 2>/dev/null | grep -q merlon; }
check "before the setting the machine's own network answers" lan_answers
out="$(member_cli settings always-require on 2>&1)"
check "a member turns \"always require the VPN\" on (exit $?)" grep -q "Toujours exiger le VPN.*activé" <<<"$out"
check "the choice is kept in the helper's state folder, root's 0600" \
    test "$(inside stat -c '%U %a' /var/lib/merlon-tunneld/settings.json)" = "root 600"
check "with no tunnel up traffic is blocked" lan_silent_within 10
check "status says why and how to lift it" grep -q "settings always-require off" <<<"$(member_cli status 2>&1)"
out="$(member_cli connect 2>&1)"
check "connecting lifts the block (exit $?)" wait_connected 60
member_cli disconnect >/dev/null 2>&1
check "after a disconnect traffic is blocked again" lan_silent_within 10
inside systemctl stop "$service"
check "while the service is stopped the block stays" table_of_ours
check "and nothing passes" lan_silent_within 1
inside systemctl start "$service"
check "the service blocks again as it starts, before anyone connects" table_of_ours
check "and status still says why" grep -q "settings always-require off" <<<"$(member_cli status 2>&1)"
out="$(member_cli settings always-require off 2>&1)"
check "turning it off (exit $?)" grep -q "Toujours exiger le VPN.*désactivé" <<<"$out"
check "leaves the machine online" booted_root_wait_for 10 sh -c '! nft list tables | grep -q merlon'
check "and its own network answers again" lan_answers

# --- at boot the kept tunnel comes back only when the owner asked for it ---------------------
# A container shares the host's kernel, and so its boot id: a new boot is played by what the
# helper finds after one, another boot id in its record and no table in the kernel.
# A boot also starts the unit with its start counter at zero: without that, the starts of this
# test (install, restart, upgrade, stop and start, these boots) pass the unit's limit of five a
# minute on a fast machine, and systemd refuses the start.
play_boot() {
    inside systemctl stop "$service"
    inside sh -c 'echo 6f1d2c3b-0000-4000-8000-0000000000b0 >/var/lib/merlon-tunneld/boot_id'
    inside nft delete table inet merlon 2>/dev/null
    inside systemctl reset-failed "$service"
    inside systemctl start "$service"
}
member_cli connect >/dev/null 2>&1
check "connected before the boot" wait_connected 60
play_boot
check "with \"connect at start-up\" off, the last tunnel is not brought back at boot" \
    booted_root_wait_for 30 sh -c "journalctl -u $service -n 20 --no-pager | grep -q 'not brought back at boot'"
check "and the machine is online without it" lan_answers
check "nor is it kept for a later restart" inside_fails test -e /var/lib/merlon-tunneld/tunnel.conf
out="$(member_cli settings connect-at-startup on 2>&1)"
check "a member turns \"connect at start-up\" on (exit $?)" grep -q "Se connecter au démarrage.*activé" <<<"$out"
member_cli connect >/dev/null 2>&1
check "connected again" wait_connected 60
play_boot
check "with it on, the tunnel comes back at boot by itself" wait_connected 60
member_cli settings connect-at-startup off >/dev/null 2>&1
member_cli disconnect >/dev/null 2>&1
check "disconnected after the boots" booted_root_wait_for 10 sh -c '! nft list tables | grep -q merlon'

# --- the installed local-demo package, tried with the README's one command ------------------
# Its dev backend takes the package's port, which the test's own backend holds until now.
netns_stop_pid "$backend_pid"
inside systemd-run --quiet --unit=merlon-demo --property=KillMode=mixed \
    /opt/merlon-source/scripts/run --installed --env-file /run/merlon-demo.env
if booted_root_wait_for 90 test -s /run/merlon-demo.env; then
    ok "scripts/run --installed starts the demo servers"
    out="$(printf '%s\n' "$demo_password" | booted_root_exec runuser -u "$member" -- "$cli" login "$demo_email" 2>&1)"
    check "the member signs in to the demo's backend" test $? = 0
    member_cli consent --accept >/dev/null 2>&1
    out="$(member_cli connect 2>&1)"
    check "connect through the installed service to the demo server (exit $?)" grep -q "VPN connecté" <<<"$out"
    check "traffic passes through the demo's tunnel" tunnel_ping 10.66.0.1
    check "the demo's tunnel is split: the machine's own network still answers" \
        ip netns exec "$NETNS_CLIENT" ping -c 1 -W 2 10.201.1.1
    check "disconnect from the demo" member_cli disconnect
else
    bad "scripts/run --installed did not start the demo servers"
    inside journalctl -u merlon-demo --no-pager -n 30 >&2
fi
inside systemctl stop merlon-demo
# Ended by SIGTERM, the script exits 143: its transient unit stays "failed" until reset.
inside systemctl reset-failed merlon-demo >/dev/null 2>&1
check "stopping the demo removes its namespace" test -z "$(inside ip netns list 2>/dev/null | grep mvpn-)"
check "and its link to the machine" test -z "$(ip -n "$NETNS_CLIENT" -o link show | grep -v -E '^[0-9]+: (lo|veth0)[:@]')"

# --- a helper that cannot start ends "failed" ------------------------------------------------
inside mkdir -p "/run/systemd/system/$service.d"
printf '[Service]\nExecStart=\nExecStart=/usr/sbin/merlon-tunneld --allow-group merlon-no-such-group\n' \
    | inside tee "/run/systemd/system/$service.d/broken.conf" >/dev/null
inside systemctl daemon-reload
inside systemctl restart "$service" >/dev/null 2>&1
check "a helper that cannot start ends failed" booted_root_wait_for 90 systemctl is-failed --quiet "$service"
check "systemctl --failed lists it" grep -q "$service" <<<"$(inside systemctl --failed --no-legend)"
inside rm -rf "/run/systemd/system/$service.d"
inside systemctl daemon-reload
inside systemctl reset-failed "$service"

# --- purge ---------------------------------------------------------------------------------
out="$(inside apt-get purge -y -q merlon-vpn 2>&1)" || { echo "$out" >&2; bad "apt purge failed"; }
snapshot >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/left.diff"; then
    bad "purge left or removed files"
    cat "$work/left.diff" >&2
fi
# The repository the user added stays theirs (its source and apt's index of it), as any other.
left="$(inside find /run /etc /var/lib -xdev -name '*merlon*' -not -path '/etc/group*' -not -path '/etc/gshadow*' \
    -not -path '/var/lib/dpkg/*' -not -path '/etc/apt/*' -not -path '/var/lib/apt/*' 2>/dev/null)"
check "nothing named merlon is left in /run, /etc or /var/lib" test -z "$left"
[ -z "$left" ] || echo "$left" >&2
check "/run/merlon-vpn is gone" inside_fails test -e /run/merlon-vpn
check "/run/wireguard keeps its owner and mode after the purge" \
    test "$(inside stat -c '%U:%G %a' /run/wireguard)" = "$wg_dir_before"
check "the service is gone" inside_fails systemctl cat "$service"

package_test_finish "$service" inside
log "the package installs from its repository, runs sandboxed, survives a restart and an apt upgrade, and purges cleanly"
exit 0
