// The provisioning API's answer to a device registration, and the WireGuard configuration text
// built from it.
//
// fromJson reads the keys of each record in a fixed order and stops at the first key that breaks
// its rule with ProvisioningFormatException, which names that key; no partial record is ever
// returned. Required keys must be present with their JSON type (missing counts as null);
// integers must be written without fraction and exponent and fit in 64 signed bits; keys not
// read here are ignored. Values are otherwise taken as received.
#pragma once

#include "errors.h"
#include "json_reader.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace merlon {

// The answer did not have the expected form. key() is the JSON key that broke its rule
// ("" when the body itself was no JSON object); message() is the text shown to the user.
class ProvisioningFormatException : public MerlonError {
public:
    explicit ProvisioningFormatException(QString key);
    const QString &key() const { return m_key; }

private:
    QString m_key;
};

struct VpnServer {
    QString publicIp;
    QString wgPublicKey;
    qint64 wgPort = 0;
    QString dns;          // "1.1.1.1" when missing, null or empty
    QString allowedIps;   // "0.0.0.0/0,::/0" when missing, null or empty
    qint64 keepaliveSeconds = 25; // when missing or null

    [[nodiscard]] static VpnServer fromJson(const json::Value &object);
};

struct Device {
    QString name;
    QString assignedIp;
    std::optional<QString> assignedIpv6;
    VpnServer server;

    [[nodiscard]] static Device fromJson(const json::Value &object);
};

struct Provisioning {
    std::optional<QString> config;
    Device device;

    [[nodiscard]] static Provisioning fromJson(const json::Value &object);
    // Parses `body` as JSON first; a body that is not a JSON object raises the format error.
    [[nodiscard]] static Provisioning fromJson(const QByteArray &body);

    // The WireGuard configuration text: `config` unchanged when the service sent a non-empty
    // one, otherwise the text built from the device and its server with `privateKey`.
    [[nodiscard]] QString wireGuardConfig(const QString &privateKey) const;
};

} // namespace merlon
