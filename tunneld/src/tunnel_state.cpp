#include "tunnel_state.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tunneld {

namespace {

QString blockedText(const QString &why, const QString &lifts)
{
    return QStringLiteral("Traffic is blocked by the leak protection (%1). %2").arg(why, lifts);
}

const QString kConnectOrDisconnect = QStringLiteral("Connect again, or disconnect to lift it.");

} // namespace

QString protectionCode(Protection protection)
{
    switch (protection) {
    case Protection::Tunnel:
        return QStringLiteral("tunnel");
    case Protection::Blocked:
        return QStringLiteral("blocked");
    case Protection::Off:
        break;
    }
    return QStringLiteral("off");
}

QJsonObject TunnelState::toJson() const
{
    const auto textOrNull = [](const QString &s) {
        return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
    };
    QJsonObject out{
        {QStringLiteral("stage"), stage ? QJsonValue(*stage) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("protection"), protectionCode(protection)},
        {QStringLiteral("reason"), textOrNull(reason)},
        {QStringLiteral("message"), textOrNull(message)},
        {QStringLiteral("lift"), QJsonArray::fromStringList(lift)},
    };
    if (owner)
        out.insert(QStringLiteral("owner"), QJsonObject{{QStringLiteral("uid"), qint64(owner->uid)},
                                                        {QStringLiteral("name"), owner->name}});
    return out;
}

TunnelState decideTunnelState(const TunnelFacts &facts)
{
    TunnelState state;
    state.stage = facts.stage;
    state.owner = facts.owner;
    // Whatever was asked for, without the table nothing is held: saying otherwise would send
    // the user to lift a block that is not there.
    if (!facts.tableInForce)
        return state;

    state.protection = Protection::Blocked;
    if (facts.helperStopping || facts.stage == u"exiting") {
        // The helper is on its way out and leaves the table to the next one. A client that
        // finds the helper gone reads this from the marker.
        state.reason = QString::fromLatin1(state_reason::helperStopped);
        state.message =
            blockedText(QStringLiteral("the tunnel service stopped and kept it in force"),
                        QStringLiteral("Start the service to connect or disconnect."));
        state.lift = {QString::fromLatin1(state_lift::startService)};
        return state;
    }
    // A tunnel going down on request: a moment, and the stop removes the table next.
    if ((facts.tunnelRunning && !facts.handshakeLate) || facts.stage == u"disconnecting") {
        state.protection = Protection::Tunnel;
        return state;
    }
    state.lift = {QString::fromLatin1(state_lift::connect),
                  QString::fromLatin1(state_lift::disconnect)};
    if (facts.tunnelRunning) {
        // Set up and still trying, but nothing has ever reached the server: to the user this is
        // a machine cut off, not a tunnel on its way.
        state.reason = QString::fromLatin1(state_reason::noHandshake);
        state.message = blockedText(QStringLiteral("the tunnel has not reached its server"),
                                    kConnectOrDisconnect);
        return state;
    }
    if (facts.cause.isEmpty() && facts.alwaysRequire) {
        // The owner's own choice, not a fault: what lifts it is a tunnel, or the choice undone.
        state.reason = QString::fromLatin1(state_reason::alwaysRequire);
        state.message = QStringLiteral(
            "Traffic is blocked because \"always require the VPN\" is on and no tunnel "
            "is up. Connect, or turn \"always require the VPN\" off to lift it.");
        state.lift = {QString::fromLatin1(state_lift::connect),
                      QString::fromLatin1(state_lift::disableAlwaysRequire)};
        return state;
    }
    state.reason =
        facts.cause.isEmpty() ? QString::fromLatin1(state_reason::tunnelFailed) : facts.cause;
    state.message =
        blockedText(facts.causeText.isEmpty() ? QStringLiteral("no tunnel runs") : facts.causeText,
                    kConnectOrDisconnect);
    return state;
}

QByteArray markerText(const TunnelState &state, bool helperRunning, qint64 pid)
{
    QJsonObject out = state.toJson();
    out.insert(QStringLiteral("helper"),
               helperRunning ? QStringLiteral("running") : QStringLiteral("stopped"));
    out.insert(QStringLiteral("pid"), pid);
    return QJsonDocument(out).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace tunneld
