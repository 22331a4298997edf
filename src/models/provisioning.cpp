/*
 * Turns the JSON answer to a device registration into plain records, and those into WireGuard
 * text. The body is parsed, then Provisioning::fromJson descends into Device and VpnServer. Small
 * helpers check one key at a time and throw on the first mismatch, so the order of the calls
 * decides which key an error names. Records are filled as locals and returned at the end, so a
 * throw leaves nothing half built.
 */
#include "provisioning.h"

namespace merlon {

// The base class is initialised before m_key, so the text is built from `key` before the move
// empties it.
ProvisioningFormatException::ProvisioningFormatException(QString key)
    : MerlonError(key.isEmpty()
                      ? QStringLiteral("Réponse de provisionnement invalide.")
                      : QStringLiteral("Réponse de provisionnement invalide\u00a0: clé \"%1\"").arg(key)),
      m_key(std::move(key))
{
}

namespace {

// Returns a reference into `object`, or to one shared null when the key is missing; a caller must
// not keep it longer than `object`.
const json::Value &member(const json::Value &object, const QString &key)
{
    static const json::Value null;
    const json::Value *v = object.find(key);
    return v ? *v : null;
}

// The types must match exactly: a wg_port written 51820.0 is a Number, not an Integer, and throws
// naming wg_port.
const json::Value &requireType(const json::Value &object, const QString &key, json::Value::Type type)
{
    const json::Value &v = member(object, key);
    if (v.type() != type)
        throw ProvisioningFormatException(key);
    return v;
}

QString requireString(const json::Value &object, const QString &key)
{
    return requireType(object, key, json::Value::Type::String).toString();
}

qint64 requireInteger(const json::Value &object, const QString &key)
{
    return requireType(object, key, json::Value::Type::Integer).toInteger();
}

// A string or null; missing reads as null.
std::optional<QString> optionalString(const json::Value &object, const QString &key)
{
    const json::Value &v = member(object, key);
    if (v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw ProvisioningFormatException(key);
    return v.toString();
}

// Missing, null and "" give the fallback, but a value of another type, such as 5, still throws in
// optionalString.
QString stringOr(const json::Value &object, const QString &key, const QString &fallback)
{
    const auto s = optionalString(object, key);
    return (s && !s->isEmpty()) ? *s : fallback;
}

void requireObject(const json::Value &object)
{
    if (!object.isObject())
        throw ProvisioningFormatException(QString());
}

} // namespace

VpnServer VpnServer::fromJson(const json::Value &object)
{
    requireObject(object);
    // These four calls only enforce presence and type; the values are not kept.
    requireInteger(object, QStringLiteral("id"));
    requireString(object, QStringLiteral("name"));
    requireString(object, QStringLiteral("country"));
    requireString(object, QStringLiteral("hostname"));
    VpnServer s;
    s.publicIp = requireString(object, QStringLiteral("public_ip"));
    s.wgPublicKey = requireString(object, QStringLiteral("wg_public_key"));
    s.wgPort = requireInteger(object, QStringLiteral("wg_port"));
    s.dns = stringOr(object, QStringLiteral("dns"), QStringLiteral("1.1.1.1"));
    s.allowedIps = stringOr(object, QStringLiteral("allowed_ips"), QStringLiteral("0.0.0.0/0,::/0"));
    const QString keepaliveKey = QStringLiteral("keepalive_seconds");
    // An explicit 0 is kept and does not become 25; 25.0 is a Number and throws.
    const json::Value &keepalive = member(object, keepaliveKey);
    if (keepalive.isNull())
        s.keepaliveSeconds = 25;
    else if (keepalive.isInteger())
        s.keepaliveSeconds = keepalive.toInteger();
    else
        throw ProvisioningFormatException(keepaliveKey);
    return s;
}

Device Device::fromJson(const json::Value &object)
{
    requireObject(object);
    requireInteger(object, QStringLiteral("id"));
    (void)optionalString(object, QStringLiteral("device_id"));
    Device d;
    d.name = requireString(object, QStringLiteral("name"));
    requireString(object, QStringLiteral("public_key"));
    d.assignedIp = requireString(object, QStringLiteral("assigned_ip"));
    d.assignedIpv6 = optionalString(object, QStringLiteral("assigned_ipv6"));
    // Checking the type here makes a missing server fail with the key "server"; the requireObject
    // inside VpnServer::fromJson would report an empty key.
    d.server = VpnServer::fromJson(requireType(object, QStringLiteral("server"), json::Value::Type::Object));
    return d;
}

Provisioning Provisioning::fromJson(const json::Value &object)
{
    requireObject(object);
    Provisioning p;
    // A supplied config does not excuse the rest: the device is still read and must be valid.
    p.config = optionalString(object, QStringLiteral("config"));
    p.device = Device::fromJson(requireType(object, QStringLiteral("device"), json::Value::Type::Object));
    return p;
}

Provisioning Provisioning::fromJson(const QByteArray &body)
{
    const auto value = json::parse(body);
    if (!value || !value->isObject())
        throw ProvisioningFormatException(QString());
    return fromJson(*value);
}

QString Provisioning::wireGuardConfig(const QString &privateKey) const
{
    if (config && !config->isEmpty())
        return *config;
    QString addresses = device.assignedIp + QStringLiteral("/32");
    if (device.assignedIpv6 && !device.assignedIpv6->isEmpty())
        addresses += QStringLiteral(", ") + *device.assignedIpv6 + QStringLiteral("/128");
    const VpnServer &s = device.server;
    return QStringLiteral("[Interface]\nPrivateKey = ") + privateKey
        + QStringLiteral("\nAddress = ") + addresses
        + QStringLiteral("\nDNS = ") + s.dns
        + QStringLiteral("\n\n[Peer]\nPublicKey = ") + s.wgPublicKey
        + QStringLiteral("\nEndpoint = ") + s.publicIp + QLatin1Char(':') + QString::number(s.wgPort)
        + QStringLiteral("\nAllowedIPs = ") + s.allowedIps
        + QStringLiteral("\nPersistentKeepalive = ") + QString::number(s.keepaliveSeconds)
        + QLatin1Char('\n');
}

} // namespace merlon
