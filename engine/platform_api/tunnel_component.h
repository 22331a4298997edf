// The tunnel component: starts and stops the WireGuard tunnel and reports its stage.
//
// One per process. On Linux it is the client of the privileged helper merlon-tunneld.
// Stage codes are the helper's texts ("connected", "connecting", "disconnecting",
// "disconnected", "wait_connection", "authenticating", "reconnect", "no_connection",
// "prepare", "denied", "exiting"); the component passes them on unchanged.
#pragma once

#include "merlon_channels_export.h"
#include "tunnel_state.h"

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace merlon {

// A failure of the tunnel component (helper unreachable, request refused, helper died).
class MERLON_CHANNELS_EXPORT TunnelComponentError : public std::exception {
public:
    explicit TunnelComponentError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The machine-wide choices the tunnel helper keeps (any allowed user may change them; they hold
// for every user of the machine and before anyone signs in).
struct TunnelSettings {
    bool allowLan = false;         // the local network stays reachable beside a full tunnel
    bool alwaysRequire = false;    // traffic is blocked whenever no tunnel is up
    bool connectAtStartup = false; // the tunnel comes back at boot, the app connects as it starts
    // While "always require" blocks: the addresses ("address:port") each host the app needs
    // ("host:port") had when the setting was applied, the only ones traffic may reach then.
    QMap<QString, QStringList> pinnedHosts;
    bool operator==(const TunnelSettings &) const = default;
};

// A change of some of them; what is not given stays.
struct TunnelSettingsChange {
    std::optional<bool> allowLan;
    std::optional<bool> alwaysRequire;
    std::optional<bool> connectAtStartup;
    // What signing in and registering the device need ("host:port"), kept reachable while
    // "always require" blocks; sent with every change of alwaysRequire.
    QStringList alwaysRequireHosts;
};

class MERLON_CHANNELS_EXPORT TunnelComponent : public QObject {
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
    // Stops the tunnel only when the user of this process started it: on a machine shared by
    // several users, signing out must not cut another user's tunnel. Gives the name of the user
    // whose tunnel was left running, or nothing when it was stopped or none ran. A component that
    // knows no owners stops whatever runs, as stop() does. Throws TunnelComponentError.
    virtual QCoro::Task<std::optional<QString>> stopIfOwn()
    {
        co_await stop();
        co_return std::nullopt;
    }
    // The current stage code, or std::nullopt when the component has none.
    virtual QCoro::Task<std::optional<QString>> stage() = 0;

    // The tunnel's one state (tunnel_state.h), as the component last learnt it: from the helper's
    // replies and events, or, while the helper does not answer, from the marker it left.
    [[nodiscard]] const TunnelState &state() const { return m_state; }

    // Why the leak protection holds every packet while no tunnel runs, in the helper's own
    // words; empty when nothing is held that way. The state's message while it is blocked.
    [[nodiscard]] QString blockedReason() const
    {
        if (!m_state.trafficBlocked())
            return {};
        return m_state.message.isEmpty() ? m_state.reason : m_state.message;
    }

    // The helper's settings. Components that keep none throw TunnelComponentError.
    virtual QCoro::Task<TunnelSettings> settings()
    {
        throw TunnelComponentError(noSettingsText());
        co_return {};
    }
    // Changes them and gives them as they are in force; throws TunnelComponentError (refused,
    // a host that cannot be resolved, the helper unreachable).
    virtual QCoro::Task<TunnelSettings> changeSettings(TunnelSettingsChange change)
    {
        (void)change;
        throw TunnelComponentError(noSettingsText());
        co_return {};
    }
    [[nodiscard]] static QString noSettingsText()
    {
        return QStringLiteral("Ces r\u00e9glages ne sont pas disponibles ici.");
    }

Q_SIGNALS:
    // Every stage change, to every listener connected at the time.
    void stageChanged(const QString &code);
    // The stage events ended or failed (for example the helper went away).
    void stageEventsFailed(const QString &message);
    // state() changed. Emitted after the stage event that came with the change, if any.
    void stateChanged(const merlon::TunnelState &state);
    // blockedReason() changed (empty: traffic is no longer held).
    void blockedChanged(const QString &reason);
    // Someone (this app, another user, the command line) changed the helper's settings.
    void settingsChanged(const merlon::TunnelSettings &settings);

protected:
    void setState(const TunnelState &state)
    {
        if (state == m_state)
            return;
        const QString blockedBefore = blockedReason();
        m_state = state;
        Q_EMIT stateChanged(m_state);
        if (const QString blockedNow = blockedReason(); blockedNow != blockedBefore)
            Q_EMIT blockedChanged(blockedNow);
    }

    // A stage event: emits stageChanged and, for a helper that does not publish its whole state
    // (`withState` false), folds the stage into state(): the stage is all such a helper says, and
    // it lifts its block on a start or a stop, from which every stage but a failed tunnel's
    // ("no_connection") comes.
    void reportStage(const QString &code, bool withState = false)
    {
        Q_EMIT stageChanged(code);
        if (withState)
            return;
        TunnelState next = m_state;
        next.source = TunnelState::Source::helper;
        next.stage = code;
        if (code != QLatin1String("no_connection") && next.trafficBlocked()) {
            next.protection = TunnelState::Protection::off;
            next.reason.clear();
            next.message.clear();
            next.lift.clear();
        }
        setState(next);
    }

    // A helper that tells only of a block (its reason text), without the rest of its state: a
    // tunnel that failed and left the protection holding traffic until a start or a stop.
    void setBlockedReason(const QString &reason)
    {
        TunnelState next = m_state;
        if (reason.isEmpty()) {
            if (!next.trafficBlocked())
                return;
            next.protection = TunnelState::Protection::off;
            next.reason.clear();
            next.message.clear();
            next.lift.clear();
        } else {
            next.source = TunnelState::Source::helper;
            next.protection = TunnelState::Protection::blocked;
            if (next.reason.isEmpty())
                next.reason = QString::fromLatin1(TunnelState::tunnelFailed);
            next.message = reason;
            if (next.lift.isEmpty())
                next.lift = {QString::fromLatin1(TunnelState::liftConnect),
                             QString::fromLatin1(TunnelState::liftDisconnect)};
        }
        setState(next);
    }

private:
    TunnelState m_state;
};

} // namespace merlon

Q_DECLARE_METATYPE(merlon::TunnelSettings)
