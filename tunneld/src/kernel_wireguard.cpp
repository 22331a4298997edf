/*
 * Turns UAPI request text into configuration text for `wg`, and the dump that `wg` prints back
 * into UAPI reply lines. kernelWireGuardRequest() picks the direction from the start of the
 * request, runs the tool and reports a failure as an errno line instead of throwing. The two
 * translators keep no state and touch no device. Keys change form on the way: UAPI writes them in
 * hex, `wg` in base64.
 */
#include "kernel_wireguard.h"

#include "system_tools.h"

#include <QList>

namespace tunneld {

namespace {

QByteArray base64FromHex(const QByteArray &hex)
{
    return QByteArray::fromHex(hex).toBase64();
}

QByteArray hexFromBase64(const QByteArray &b64)
{
    return QByteArray::fromBase64(b64).toHex();
}

} // namespace

WgConfCommand wgConfFromUapiSet(const QByteArray &uapiSet)
{
    WgConfCommand out;
    QByteArray iface = "[Interface]\n";
    QByteArray peers;
    QList<QByteArray> allowed;
    bool replacePeers = false;
    auto flushAllowed = [&] {
        if (!allowed.isEmpty())
            peers += "AllowedIPs = " + allowed.join(", ") + '\n';
        allowed.clear();
    };
    for (const QByteArray &line : uapiSet.split('\n')) {
        if (line.isEmpty() || line == "set=1")
            continue;
        const qsizetype eq = line.indexOf('=');
        // A line without "=" or with nothing before it voids the whole request: the empty command
        // returned here makes kernelWireGuardRequest() answer errno=-22 without running `wg`.
        if (eq <= 0)
            return {};
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        if (key == "private_key")
            iface += "PrivateKey = " + base64FromHex(value) + '\n';
        else if (key == "listen_port")
            iface += "ListenPort = " + value + '\n';
        else if (key == "fwmark")
            iface += "FwMark = " + (value == "0" ? QByteArray("off") : value) + '\n';
        else if (key == "replace_peers")
            replacePeers = value == "true";
        else if (key == "public_key") {
            // A public_key line starts a new peer, so the networks held for the previous one must
            // be written before the next [Peer] header; otherwise they would move to the wrong
            // peer.
            flushAllowed();
            peers += "\n[Peer]\nPublicKey = " + base64FromHex(value) + '\n';
        } else if (key == "preshared_key")
            peers += "PresharedKey = " + base64FromHex(value) + '\n';
        else if (key == "endpoint")
            peers += "Endpoint = " + value + '\n';
        else if (key == "allowed_ip")
            allowed << value;
        else if (key == "persistent_keepalive_interval")
            peers += "PersistentKeepalive = " + value + '\n';
        else if (key == "replace_allowed_ips")
            continue; // setconf and a new peer in addconf start from the listed networks
        else
            return {};
    }
    // No public_key follows the last peer, so its networks are written here.
    flushAllowed();
    out.command = replacePeers ? "setconf" : "addconf";
    out.text = iface + peers;
    return out;
}

QByteArray uapiReplyFromWgDump(const QByteArray &dump)
{
    QByteArray out;
    // Without trimmed(), the final newline would give an empty last line, which would fail the
    // eight-field check below. An empty dump still gives one empty line, which fails the
    // four-field check.
    const QList<QByteArray> lines = dump.trimmed().split('\n');
    if (lines.isEmpty() || lines.first().split('\t').size() != 4)
        return "errno=-5\n\n";
    const QList<QByteArray> device = lines.first().split('\t');
    out += "listen_port=" + device.at(2) + '\n';
    out += "fwmark=" + (device.at(3) == "off" ? QByteArray("0") : device.at(3)) + '\n';
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines.at(i).split('\t');
        if (f.size() != 8)
            return "errno=-5\n\n";
        // Field 1, the preshared key, is left out of the reply.
        out += "public_key=" + hexFromBase64(f.at(0)) + '\n';
        if (f.at(2) != "(none)")
            out += "endpoint=" + f.at(2) + '\n';
        out += "last_handshake_time_sec=" + f.at(4) + '\n';
        out += "last_handshake_time_nsec=0\n";
        out += "rx_bytes=" + f.at(5) + '\n';
        out += "tx_bytes=" + f.at(6) + '\n';
        out += "persistent_keepalive_interval=" + (f.at(7) == "off" ? QByteArray("0") : f.at(7)) + '\n';
        if (f.at(3) != "(none)")
            for (const QByteArray &ip : f.at(3).split(','))
                out += "allowed_ip=" + ip + '\n';
    }
    out += "errno=0\n\n";
    return out;
}

QByteArray kernelWireGuardRequest(const QString &wgTool, const QString &ifname, const QByteArray &uapiRequest)
{
    if (uapiRequest.startsWith("get=1")) {
        const CommandResult r = runCommand(wgTool, {QStringLiteral("show"), ifname, QStringLiteral("dump")});
        return r.exitCode == 0 ? uapiReplyFromWgDump(r.output) : QByteArray("errno=-5\n\n");
    }
    const WgConfCommand conf = wgConfFromUapiSet(uapiRequest);
    if (conf.command.isEmpty())
        return "errno=-22\n\n";
    const CommandResult r = runCommandWithInput(
        wgTool, {QString::fromLatin1(conf.command), ifname, QStringLiteral("/dev/stdin")}, conf.text);
    return r.exitCode == 0 ? QByteArray("errno=0\n\n") : QByteArray("errno=-5\n\n");
}

} // namespace tunneld
