// The tunnel helper's configuration parser on any text. Beyond not crashing:
//  - an accepted configuration gives wireguard-go only lines "key=value" with
//    keys of its protocol and no control character anywhere, and the routing
//    batch and resolver lines carry none either;
//  - a refusal never repeats a value from the text (values with '=', '+' or
//    '/', which every base64 key has, and which no message contains), and has
//    no control character either.
#include "routing_plan.h"
#include "tunnel_config.h"

#include <QSet>
#include <QStringList>

#include <cstddef>
#include <cstdint>

using namespace tunneld;

namespace {

bool hasControlBytes(QByteArrayView bytes)
{
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool hasControlText(const QString &text)
{
    for (QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

void checkUapi(const QByteArray &request)
{
    static const QSet<QByteArray> keys = {"set", "private_key", "listen_port", "fwmark", "replace_peers",
                                          "public_key", "preshared_key", "endpoint", "replace_allowed_ips",
                                          "allowed_ip"};
    if (!request.endsWith("\n\n"))
        __builtin_trap();
    const QList<QByteArray> lines = request.chopped(2).split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0 || !keys.contains(line.left(eq)) || line.size() == eq + 1 || hasControlBytes(line))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const TunnelConfig cfg = parseTunnelConfig(text);
        QStringList endpoints;
        for (const PeerConfig &p : cfg.peers)
            endpoints << p.endpoint.toString();
        checkUapi(uapiSetRequest(cfg, endpoints, 51820u));
        checkUapi(uapiSetRequest(cfg, endpoints, std::nullopt));
        const RoutingPlan plan = planRouting(cfg, QStringLiteral("wgfuzz"));
        for (const QByteArray &line : plan.ipBatch.split('\n'))
            if (hasControlBytes(line))
                __builtin_trap();
        for (const QString &s : cfg.dnsServers + cfg.dnsSearch)
            if (hasControlText(s) || s.contains(u' '))
                __builtin_trap();
    } catch (const TunnelConfigError &e) {
        const QString message = e.message();
        if (message.isEmpty() || hasControlText(message))
            __builtin_trap();
        for (QString line : text.split(u'\n')) {
            const qsizetype hash = line.indexOf(u'#');
            if (hash >= 0)
                line.truncate(hash);
            const qsizetype eq = line.indexOf(u'=');
            if (eq < 0)
                continue;
            const QString value = line.mid(eq + 1).trimmed();
            const bool keyLike = value.contains(u'=') || value.contains(u'+') || value.contains(u'/');
            if (value.size() >= 4 && keyLike && message.contains(value))
                __builtin_trap();
        }
    }
    return 0;
}
