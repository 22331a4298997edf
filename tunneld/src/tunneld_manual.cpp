/*
 * Holds the command line as data and builds the manual from it. optionGroups() is the table of
 * options, and manual() walks it to make the OPTIONS tables, so the page needs no option list of
 * its own. The description, exit codes and file list are written by hand here and must change
 * together with the behaviour they describe. Where another class owns a default, such as
 * ControlServer's limits, the table reads that class's constant rather than repeating the number.
 */
#include "tunneld_manual.h"

#include "control_server.h"
#include "interface_names.h"
#include "nftables_session.h"

namespace tunneld {

using merlon::manual::Option;

// The list is built on the first call and kept until the process ends; later calls return the same
// object. C++ runs that construction once even when two threads arrive together. Callers get a
// const reference, so they may hold on to it but cannot add or reorder options. manual() keeps the
// order in which the groups stand here.
const QList<OptionGroup> &optionGroups()
{
    // Each option is filled by position: names, placeholder for its value, text, default, a second
    // text and a flag. An empty {} holds a place so that a later one can be filled. `socket-mode`
    // puts 0660 in the fourth place; `max-clients` leaves that empty and puts ControlServer's
    // number in the fifth, as `socket-group` does with a phrase that is not a group name. Dropping
    // a {} would shift what follows into the wrong field. An option that takes no value, such as
    // `deny-root`, has an empty placeholder.
    static const QList<OptionGroup> groups{
        {QStringLiteral("Access"),
         {
             {{QStringLiteral("socket")},
              QStringLiteral("PATH"),
              QStringLiteral(
                  "socket to listen on; its folder must be root's and writable by nobody else"),
              QStringLiteral("/run/merlon-vpn/tunneld.sock")},
             {{QStringLiteral("socket-mode")},
              QStringLiteral("MODE"),
              QStringLiteral("octal mode of the socket file"),
              QStringLiteral("0660")},
             {{QStringLiteral("socket-group")},
              QStringLiteral("GROUP"),
              QStringLiteral("group of the socket file, name or number"),
              {},
              QStringLiteral("the first allowed group")},
             {{QStringLiteral("allow-uid")},
              QStringLiteral("UID"),
              QStringLiteral("a user allowed to send requests (repeatable)")},
             {{QStringLiteral("allow-gid")},
              QStringLiteral("GID"),
              QStringLiteral("a group allowed to send requests (repeatable)")},
             {{QStringLiteral("allow-group")},
              QStringLiteral("NAME"),
              QStringLiteral("the same by name (repeatable); looked up once at start")},
             {{QStringLiteral("deny-root")}, {}, QStringLiteral("refuse root too (for tests)")},
             {{QStringLiteral("max-clients")},
              QStringLiteral("N"),
              QStringLiteral("connections served at once"),
              {},
              QString::number(ControlServer::kDefaultMaxClients)},
             {{QStringLiteral("idle-timeout-ms")},
              QStringLiteral("MS"),
              QStringLiteral("silence after which a connection that has not subscribed is closed"),
              {},
              QString::number(ControlServer::kDefaultIdleTimeoutMs)},
         }},
        {QStringLiteral("Tunnel"),
         {
             {{QStringLiteral("ifname")},
              QStringLiteral("NAME"),
              QStringLiteral("the helper's own interface name"),
              QString::fromLatin1(InterfaceNames::kDefaultName)},
             {{QStringLiteral("ifname-prefix")},
              QStringLiteral("PREFIX"),
              QStringLiteral("let clients choose interface names under PREFIX too")},
             {{QStringLiteral("state-dir")},
              QStringLiteral("DIR"),
              QStringLiteral("root-only record of what was changed"),
              QStringLiteral("/var/lib/merlon-tunneld")},
             {{QStringLiteral("wireguard-go")},
              QStringLiteral("PATH"),
              QStringLiteral("userspace WireGuard"),
              QStringLiteral("/usr/bin/wireguard-go")},
             {{QStringLiteral("nftables-library")},
              QStringLiteral("NAME"),
              QStringLiteral("libnftables, as the dynamic loader finds it or by path, for the leak "
                             "protection"),
              QString::fromLatin1(NftablesSession::kLibrary)},
             {{QStringLiteral("resolvectl")},
              QStringLiteral("PATH"),
              QStringLiteral("systemd-resolved's tool, for DNS"),
              QStringLiteral("/usr/bin/resolvectl")},
             {{QStringLiteral("resolvconf")},
              QStringLiteral("PATH"),
              QStringLiteral("resolvconf, for DNS"),
              QStringLiteral("/usr/sbin/resolvconf")},
             {{QStringLiteral("resolv-dir")},
              QStringLiteral("DIR"),
              QStringLiteral("folder for the tunnel's resolv.conf")},
             {{QStringLiteral("handshake-timeout-ms")},
              QStringLiteral("MS"),
              QStringLiteral("how long to watch for the first handshake"),
              QStringLiteral("30000")},
             {{QStringLiteral("health-interval-ms")},
              QStringLiteral("MS"),
              QStringLiteral("how often a connected tunnel's counters are read")},
             {{QStringLiteral("health-silence-ms")},
              QStringLiteral("MS"),
              QStringLiteral(
                  "how long sent traffic may go unanswered before the server counts as quiet")},
             // For tests on machines without the WireGuard module: the kernel path with a link of
             // another kind (which `wg` then refuses), to exercise its failures.
             {{QStringLiteral("kernel-link-kind")},
              QStringLiteral("KIND"),
              QStringLiteral("link kind for the kernel's WireGuard (tests)"),
              QStringLiteral("wireguard"),
              {},
              true},
             // For tests of what happens at boot: where the kernel's boot id is read.
             {{QStringLiteral("boot-id-file")},
              QStringLiteral("PATH"),
              QStringLiteral("where the boot id is read (tests)"),
              QStringLiteral("/proc/sys/kernel/random/boot_id"),
              {},
              true},
             // The leak protection once ran the nft program; it goes through libnftables in this
             // process now. A unit drop-in written for that still starts the helper.
             {{QStringLiteral("nft")},
              QStringLiteral("PATH"),
              QStringLiteral("no longer used"),
              {},
              {},
              true},
         }},
        {QStringLiteral("Removal"),
         {
             {{QStringLiteral("undo-all")},
              {},
              QStringLiteral(
                  "undo everything the state folder records as the helper's, remove its "
                  "leak protection, forget the kept tunnel and exit (the package's removal "
                  "runs it; refused while a helper runs)")},
         }},
        {QStringLiteral("Other"),
         {
             {{QStringLiteral("h"), QStringLiteral("help")}, {}, QStringLiteral("show this text")},
             {{QStringLiteral("v"), QStringLiteral("version")},
              {},
              QStringLiteral("show the version")},
         }},
    };
    return groups;
}

// Fills a new Manual on every call from fixed text and optionGroups(). It takes no arguments, so a
// `--state-dir` or `--socket` given at run time does not change the paths listed. The return type
// is spelled in full because the using directive inside the body does not reach it.
merlon::manual::Manual manual()
{
    using namespace merlon::manual;
    Manual m;
    m.name = QStringLiteral("merlon-tunneld");
    m.section = 8;
    m.summary = QStringLiteral("Merlon VPN tunnel helper");
    m.synopsis = QStringLiteral("merlon-tunneld [OPTION]...");
    m.helpLayout = HelpLayout::ManualPage;
    // The list has one entry: the compiler joins the adjacent literals into a single string, so
    // each piece needs its trailing space. Without it "requests " and "over" would read
    // "requestsover". A comma between two QStringLiteral calls would start another entry instead.
    m.description = {
        QStringLiteral("Runs as root and owns the WireGuard tunnel of Merlon VPN. Allowed users "
                       "send it requests "
                       "over a Unix socket (one JSON object per line); it checks the WireGuard "
                       "configuration text "
                       "itself, never runs hooks, creates and removes only interfaces under its "
                       "own names, records "
                       "every change it makes in its state folder and undoes them after a crash. "
                       "Uses the kernel's "
                       "WireGuard when present, else wireguard-go. SIGTERM or SIGINT tear the "
                       "tunnel down and end "
                       "it, keeping the tunnel, which the next start brings back; the leak "
                       "protection stays for a "
                       "restart, a crash or a shut-down, and is lifted by a deliberate stop of "
                       "the service (unless "
                       "the VPN is always required). Only a client's stop ends both."),
    };
    // Each group becomes a table of its own under the same OPTIONS heading, told apart by the
    // group's name: Access, Tunnel, Removal and Other give four tables in that order. They are
    // appended first, so the exit status and the files come after them in the list.
    for (const OptionGroup &group : optionGroups())
        m.tables << Table{QStringLiteral("OPTIONS"), group.name, entries(group.options), 25};
    // The last row names an option instead of a code, because `--undo-all` gives the codes other
    // meanings. They mirror undoEverything(): 2 when the store does not open, 1 when at least one
    // problem was collected, 0 when none was. A change to its return values has to be made here as
    // well.
    m.tables << Table{
        QStringLiteral("EXIT STATUS"),
        {},
        {
            {QStringLiteral("0"), QStringLiteral("after SIGTERM or SIGINT")},
            {QStringLiteral("1"),
             QStringLiteral("the listening socket broke and clients can no "
                            "longer connect (a service manager should restart it)")},
            {QStringLiteral("2"),
             QStringLiteral("a bad option or a start-up failure, with the reason "
                            "on standard error")},
            {QStringLiteral("--undo-all"),
             QStringLiteral("0 when nothing of the helper's is left, 1 when some record "
                            "could not be undone (it stays for a later try), 2 when the "
                            "state folder cannot be used (a helper runs)")},
        },
        4};
    // These literals repeat the defaults of `socket` and `state-dir` in optionGroups(), so a new
    // default there needs the same edit here. The name tunnel.conf is set in TunnelResume::path(),
    // which appends it to the folder it was given: for /srv/t that is /srv/t/tunnel.conf, while
    // this table still shows the default folder.
    m.tables << Table{
        QStringLiteral("FILES"),
        {},
        {
            {QStringLiteral("/run/merlon-vpn/tunneld.sock"), QStringLiteral("the control socket")},
            {QStringLiteral("/var/lib/merlon-tunneld/state.json"),
             QStringLiteral("what the helper changed, for recovery")},
            {QStringLiteral("/var/lib/merlon-tunneld/tunnel.conf"),
             QStringLiteral("the tunnel to bring back after a restart")},
            {QStringLiteral("/var/lib/merlon-tunneld/settings.json"),
             QStringLiteral("local network, always require the VPN, connect at start-up")},
            {QStringLiteral("/var/lib/merlon-tunneld/boot_id"),
             QStringLiteral("tells a boot from a restart")},
            {QStringLiteral("/var/run/wireguard/NAME.sock"),
             QStringLiteral("wireguard-go's control socket")},
        },
        38};
    m.seeAlso = {QStringLiteral("merlon-vpn-cli(1)"), QStringLiteral("merlon_vpn(1)"),
                 QStringLiteral("wg(8)"), QStringLiteral("wireguard-go(8)"),
                 QStringLiteral("tunneld/PROTOCOL.md in the source tree")};
    return m;
}

} // namespace tunneld
