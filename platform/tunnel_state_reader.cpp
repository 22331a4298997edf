/*
 * Builds a TunnelState from either of two JSON sources: a message from the running helper, or the
 * marker file beside its socket. A live message goes straight to tunnelStateFromHelper. Without
 * the helper, the socket's path gives the marker's path, readTunnelMarker turns the file into an
 * object or nothing, and tunnelStateWithoutHelper judges it with a probe of the recorded pid. Bad
 * input raises no error on either way: a field that fails its check is dropped or replaced by a
 * default. Nothing is remembered between calls.
 */
#include "tunnel_state_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace merlon {

namespace {

// The helper writes a few hundred bytes; anything near this is not its marker.
constexpr qint64 maxMarkerBytes = 64 * 1024;
// Texts are shown and logged: a bound keeps a damaged source from flooding either.
constexpr qsizetype maxTextLength = 1024;

// known() drops a reason missing from this table, so a new code must be added here, and the
// array's size raised, before it can reach a TunnelState.
constexpr std::array<const char *, 6> knownReasons{
    TunnelState::tunnelFailed,  TunnelState::noHandshake,  TunnelState::keptTunnelFailed,
    TunnelState::helperStopped, TunnelState::helperExited, TunnelState::alwaysRequire,
};
constexpr std::array<const char *, 4> knownLifts{
    TunnelState::liftConnect,
    TunnelState::liftDisconnect,
    TunnelState::liftStartService,
    TunnelState::liftDisableAlwaysRequire,
};

template <std::size_t N>
QString known(const QJsonValue &value, const std::array<const char *, N> &codes)
{
    if (!value.isString())
        return {};
    const QString text = value.toString();
    for (const char *code : codes)
        if (text == QLatin1String(code))
            return text;
    return {};
}

std::optional<TunnelState::Protection> protectionFrom(const QJsonValue &value)
{
    // A value that is not a string becomes an empty text and ends as nullopt. That differs from
    // off: tunnelStateFromHelper then falls back to "blocked", while tunnelStateWithoutHelper
    // treats the two alike.
    const QString text = value.toString();
    if (text == QLatin1String("off"))
        return TunnelState::Protection::off;
    if (text == QLatin1String("tunnel"))
        return TunnelState::Protection::tunnel;
    if (text == QLatin1String("blocked"))
        return TunnelState::Protection::blocked;
    return std::nullopt;
}

QStringList liftsFrom(const QJsonValue &value)
{
    QStringList lifts;
    // A value that is not an array gives no entries. The order is kept and repeats are dropped:
    // liftConnect, an unknown code, liftConnect again leaves one liftConnect.
    for (const QJsonValue &entry : value.toArray()) {
        const QString code = known(entry, knownLifts);
        if (!code.isEmpty() && !lifts.contains(code))
            lifts << code;
    }
    return lifts;
}

QStringList blockLifts()
{
    return {QString::fromLatin1(TunnelState::liftConnect),
            QString::fromLatin1(TunnelState::liftDisconnect)};
}

} // namespace

TunnelState tunnelStateFromHelper(const QJsonObject &message)
{
    TunnelState state;
    state.source = TunnelState::Source::helper;
    if (const QJsonValue stage = message.value(QLatin1String("stage")); stage.isString())
        state.stage = stage.toString().left(64);

    const QString blocked = message.value(QLatin1String("blocked")).toString().left(maxTextLength);
    const std::optional<TunnelState::Protection> protection =
        protectionFrom(message.value(QLatin1String("protection")));
    if (!protection) {
        // A helper that tells only of a block.
        if (!blocked.isEmpty()) {
            state.protection = TunnelState::Protection::blocked;
            state.reason = QString::fromLatin1(TunnelState::tunnelFailed);
            state.message = blocked;
            state.lift = blockLifts();
        }
        return state;
    }
    state.protection = *protection;
    state.reason = known(message.value(QLatin1String("reason")), knownReasons);
    state.message = message.value(QLatin1String("message")).toString().left(maxTextLength);
    if (state.message.isEmpty())
        state.message = blocked;
    state.lift = liftsFrom(message.value(QLatin1String("lift")));
    // Also reached when the helper sent lifts but known() recognised none of them.
    if (state.trafficBlocked() && state.lift.isEmpty())
        state.lift = blockLifts(); // what a stop or a start of ours lifts in any case
    const QJsonObject owner = message.value(QLatin1String("owner")).toObject();
    // The type check matters: a missing uid would convert to 0, which is root's.
    if (const QJsonValue uid = owner.value(QLatin1String("uid"));
        uid.isDouble() && uid.toDouble() >= 0)
        state.ownerUid = qint64(uid.toDouble());
    state.ownerName = owner.value(QLatin1String("name")).toString().left(64);
    return state;
}

QString tunnelMarkerPath(const QString &socketPath)
{
    // Works on the path's text alone, so the socket need not exist: /run/x/a.sock gives
    // /run/x/state.json.
    return QFileInfo(socketPath).dir().filePath(QStringLiteral("state.json"));
}

std::optional<QJsonObject> readTunnelMarker(const QString &path)
{
    // Not following a link and not blocking on a FIFO: the folder is the helper's, but a reader
    // that a stray file could hang or mislead would be worse than no marker.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    QByteArray bytes;
    // Asked of the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxMarkerBytes) {
        // The spare byte shows growth past the limit: a file of 65536 bytes that grows while being
        // read fills 65537 and is refused below.
        bytes.resize(qsizetype(info.st_size) + 1);
        qsizetype filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += got;
        }
        bytes.truncate(filled);
    }
    ::close(fd);
    // Empty also covers a file that failed the checks above, since nothing was read from it.
    if (bytes.isEmpty() || bytes.size() > maxMarkerBytes)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

bool processRuns(qint64 pid)
{
    // kill() takes 0 and negative numbers as process groups, so they must not reach it; the upper
    // bound keeps the cast to pid_t from changing the number.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // EPERM: it runs, as another user (the helper is root's).
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

TunnelState tunnelStateWithoutHelper(const std::optional<QJsonObject> &marker,
                                     const PidAlive &alive)
{
    TunnelState state;
    if (!marker)
        return state; // nothing left behind: nothing of ours holds traffic
    state.source = TunnelState::Source::marker;
    const std::optional<TunnelState::Protection> protection =
        protectionFrom(marker->value(QLatin1String("protection")));
    if (!protection || *protection == TunnelState::Protection::off)
        return state;

    // Whatever the helper said protection was for, nobody lifts it now but a running helper.
    state.protection = TunnelState::Protection::blocked;
    const QJsonValue pid = marker->value(QLatin1String("pid"));
    const bool saidRunning =
        marker->value(QLatin1String("helper")).toString() == QLatin1String("running");
    // The pid is probed only when the marker says "running" and holds a number. With pid 4242 gone
    // the reason is helperExited; with 4242 alive, or no pid recorded, it is helperStopped.
    const bool crashed = saidRunning && pid.isDouble() && !alive(qint64(pid.toDouble()));
    state.reason =
        QString::fromLatin1(crashed ? TunnelState::helperExited : TunnelState::helperStopped);
    state.message =
        crashed ? QStringLiteral("The tunnel service ended unexpectedly; its leak protection "
                                 "blocks all traffic until the service is started again.")
                : QStringLiteral("The tunnel service is not running; its leak protection "
                                 "blocks all traffic until the service is started again.");
    // The marker's own lifts are not read: connecting or disconnecting needs a helper that
    // answers.
    state.lift = {QString::fromLatin1(TunnelState::liftStartService)};
    const QJsonObject owner = marker->value(QLatin1String("owner")).toObject();
    if (const QJsonValue uid = owner.value(QLatin1String("uid"));
        uid.isDouble() && uid.toDouble() >= 0)
        state.ownerUid = qint64(uid.toDouble());
    state.ownerName = owner.value(QLatin1String("name")).toString().left(64);
    return state;
}

} // namespace merlon
