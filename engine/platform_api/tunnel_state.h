// The tunnel's one state, as every surface (VPN screen, tray, notifications, command-line
// status) reads it: the helper's stage, whether its leak protection is in force, why, and what
// lifts it.
//
// The helper holds this state and publishes it in its stage replies and "state" events, and in a
// marker file beside its socket that outlives it. The tunnel component (on Linux, the client of
// merlon-tunneld) turns whichever of those it can read into one TunnelState; no surface infers a
// state of its own. `source` says where it came from: from the helper itself, from the marker
// because the helper does not answer, or from nothing at all (the helper does not answer and left
// no marker, or nothing has been asked yet).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

namespace merlon {

struct TunnelState {
    enum class Source {
        none,   // nothing known: the helper is not running (or was never asked) and left no marker
        helper, // the helper's own answer or event
        marker, // the helper does not answer; this is what it left in its marker
    };
    enum class Protection {
        off,     // no leak protection of ours: traffic flows as the machine routes it
        tunnel,  // the protection guards a tunnel that is up or coming up
        blocked, // the protection holds traffic and no tunnel carries it
    };

    // Reason codes, the helper's words for why traffic is held.
    static constexpr const char *tunnelFailed = "tunnel_failed";
    static constexpr const char *noHandshake = "no_handshake";
    static constexpr const char *keptTunnelFailed = "kept_tunnel_failed";
    static constexpr const char *helperStopped = "helper_stopped";
    static constexpr const char *helperExited = "helper_exited";
    static constexpr const char *alwaysRequire = "always_require";
    // What lifts a block.
    static constexpr const char *liftConnect = "connect";
    static constexpr const char *liftDisconnect = "disconnect";
    static constexpr const char *liftStartService = "start_service";
    static constexpr const char *liftDisableAlwaysRequire = "disable_always_require";

    Source source = Source::none;
    std::optional<QString> stage; // the helper's stage code; none before its first start
    Protection protection = Protection::off;
    QString reason;  // one of the codes above, or empty
    QString message; // the helper's English text for logs and the command line; may be empty
    QStringList lift;
    std::optional<qint64> ownerUid;
    QString ownerName;

    [[nodiscard]] bool helperAnswers() const { return source == Source::helper; }
    [[nodiscard]] bool trafficBlocked() const { return protection == Protection::blocked; }
    // Traffic is held while the helper is not there to lift it: only starting the service helps.
    [[nodiscard]] bool blockedWithoutHelper() const { return !helperAnswers() && trafficBlocked(); }
    [[nodiscard]] bool liftedBy(const char *what) const
    {
        return lift.contains(QLatin1String(what));
    }

    [[nodiscard]] static QString protectionCode(Protection protection)
    {
        switch (protection) {
        case Protection::tunnel:
            return QStringLiteral("tunnel");
        case Protection::blocked:
            return QStringLiteral("blocked");
        case Protection::off:
            break;
        }
        return QStringLiteral("off");
    }
    [[nodiscard]] static QString sourceCode(Source source)
    {
        switch (source) {
        case Source::helper:
            return QStringLiteral("helper");
        case Source::marker:
            return QStringLiteral("marker");
        case Source::none:
            break;
        }
        return QStringLiteral("none");
    }

    // The fields as the command line's JSON status and the test probes give them.
    [[nodiscard]] QJsonObject toJson() const
    {
        QJsonObject object{
            {QStringLiteral("source"), sourceCode(source)},
            {QStringLiteral("helper_running"), helperAnswers()},
            {QStringLiteral("protection"), protectionCode(protection)},
            {QStringLiteral("reason"), reason.isEmpty() ? QJsonValue() : QJsonValue(reason)},
            {QStringLiteral("message"), message.isEmpty() ? QJsonValue() : QJsonValue(message)},
            {QStringLiteral("lift"), QJsonArray::fromStringList(lift)},
        };
        if (ownerUid || !ownerName.isEmpty()) {
            QJsonObject owner;
            if (ownerUid)
                owner.insert(QStringLiteral("uid"), *ownerUid);
            if (!ownerName.isEmpty())
                owner.insert(QStringLiteral("name"), ownerName);
            object.insert(QStringLiteral("owner"), owner);
        }
        return object;
    }

    friend bool operator==(const TunnelState &, const TunnelState &) = default;
};

} // namespace merlon

Q_DECLARE_METATYPE(merlon::TunnelState)
