// The tunnel component: starts and stops the WireGuard tunnel and reports its stage.
//
// One per process. On Linux it is the client of the privileged helper merlon-tunneld.
// Stage codes are the helper's texts ("connected", "connecting", "disconnecting",
// "disconnected", "wait_connection", "authenticating", "reconnect", "no_connection",
// "prepare", "denied", "exiting"); the component passes them on unchanged.
#pragma once

#include "merlon_engine_export.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace merlon {

// A failure of the tunnel component (helper unreachable, request refused, helper died).
class MERLON_ENGINE_EXPORT TunnelComponentError : public std::exception {
public:
    explicit TunnelComponentError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

class MERLON_ENGINE_EXPORT TunnelComponent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TunnelComponent() override = default;

    // Completes without a value; throws TunnelComponentError.
    virtual QCoro::Task<void> initialize(QString interfaceName, QString vpnName,
                                         QString appGroup) = 0;
    // Completes once the request is accepted; the tunnel comes up later (see stageChanged).
    virtual QCoro::Task<void> start(QString providerBundleId, QString serverAddress,
                                    QString config) = 0;
    // Completes once the stop request is accepted. The helper accepts it once the tunnel is down,
    // after its stages "disconnecting" and "disconnected" have been emitted.
    virtual QCoro::Task<void> stop() = 0;
    // The current stage code, or std::nullopt when the component has none.
    virtual QCoro::Task<std::optional<QString>> stage() = 0;

    // Why the leak protection holds every packet while no tunnel runs (the tunnel failed, or a
    // tunnel kept across a restart could not be brought back), in the helper's own words; empty
    // when nothing is held that way. Connecting again or stopping lifts it.
    [[nodiscard]] const QString &blockedReason() const { return m_blockedReason; }

Q_SIGNALS:
    // Every stage change, to every listener connected at the time.
    void stageChanged(const QString &code);
    // The stage events ended or failed (for example the helper went away).
    void stageEventsFailed(const QString &message);
    // blockedReason() changed (empty: traffic is no longer held).
    void blockedChanged(const QString &reason);

protected:
    void setBlockedReason(const QString &reason)
    {
        if (reason == m_blockedReason)
            return;
        m_blockedReason = reason;
        Q_EMIT blockedChanged(m_blockedReason);
    }

private:
    QString m_blockedReason;
};

} // namespace merlon
