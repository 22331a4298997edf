/*
 * Puts a tunnel's DNS servers into NetworkManager's global DNS configuration over D-Bus and later
 * restores what was there. apply and revert each queue a step on one Steps chain, and a step works
 * on copies and shared pointers instead of the backend itself, so it can finish after the backend
 * is gone. An apply step reads the current value, passes a record to the recorder, stores it in
 * m_applied and only then writes; a revert step takes the record from m_applied when its turn
 * comes. undoRecord does the restoring for revert, forgetRecord and a failed apply, and writes
 * only while the servers in force match the record's. With blocking set, callBus answers before it
 * returns, so the same chains run straight through.
 */
#include "networkmanager_backend.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QJsonArray>
#include <QRegularExpression>
#include <QtDebug>

namespace tunneld {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kDnsManagerPath = QStringLiteral("/org/freedesktop/NetworkManager/DnsManager");
const QString kDnsManagerInterface = QStringLiteral("org.freedesktop.NetworkManager.DnsManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kGlobalDns = QStringLiteral("GlobalDnsConfiguration");
// NetworkManager's Reload flag that has it write resolv.conf anew.
constexpr uint kReloadDnsRc = 0x2;

QDBusMessage methodCall(const QString &path, const QString &interface, const QString &method,
                        const QVariantList &arguments)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kService, path, interface, method);
    m.setArguments(arguments);
    // A machine without NetworkManager running must not get one started by asking.
    m.setAutoStartService(false);
    return m;
}

QDBusMessage getGlobalDns()
{
    return methodCall(kPath, kProperties, QStringLiteral("Get"), {kInterface, kGlobalDns});
}

QDBusMessage setGlobalDns(const QVariantMap &config)
{
    // Set takes its value as a D-Bus variant. Without the QDBusVariant wrapper the map would go
    // out as a bare a{sv} and the call's signature would not match.
    return methodCall(kPath, kProperties, QStringLiteral("Set"),
                      {kInterface, kGlobalDns, QVariant::fromValue(QDBusVariant(config))});
}

// The property's value as JSON: dictionaries, lists of strings and plain values.
QJsonValue toJson(const QVariant &value)
{
    // A variant may hold another variant, so unwrapping recurses until a concrete value is
    // reached.
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return toJson(qvariant_cast<QDBusVariant>(value).variant());
    // QtDBus leaves a{sv} values undecoded as a QDBusArgument, which is read like a stream: each
    // begin needs its matching end, and the key must be taken before its value.
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto arg = qvariant_cast<QDBusArgument>(value);
        if (arg.currentType() == QDBusArgument::MapType) {
            QJsonObject object;
            arg.beginMap();
            while (!arg.atEnd()) {
                QString key;
                QDBusVariant item;
                arg.beginMapEntry();
                arg >> key >> item;
                arg.endMapEntry();
                object.insert(key, toJson(item.variant()));
            }
            arg.endMap();
            return object;
        }
        if (arg.currentType() == QDBusArgument::ArrayType) {
            QStringList list;
            arg >> list;
            return QJsonArray::fromStringList(list);
        }
        // The null value returned here turns into an empty object or string in callers that use
        // toObject() or toString().
        return {};
    }
    if (value.userType() == QMetaType::QVariantMap) {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    // A list of strings inside a variant arrives already decoded, unlike the maps above, so it
    // never passes through the QDBusArgument branch.
    if (value.userType() == QMetaType::QStringList)
        return QJsonArray::fromStringList(value.toStringList());
    return QJsonValue::fromVariant(value);
}

// Back to what the property takes: a{sv} with string lists and nested a{sv}. Only strings
// and lists of them ever appear in it; anything else in a record is not ours and is dropped.
QVariantMap fromJson(const QJsonObject &object)
{
    QVariantMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The three branches mirror what toJson produces, so a configuration made of strings,
        // string lists and nested maps survives the trip into a record and back.
        if (it->isObject()) {
            map.insert(it.key(), fromJson(it->toObject()));
        } else if (it->isArray()) {
            QStringList list;
            for (const QJsonValue &item : it->toArray())
                list << item.toString();
            map.insert(it.key(), list);
        } else if (it->isString()) {
            map.insert(it.key(), it->toString());
        }
    }
    return map;
}

QStringList defaultDomainServers(const QJsonObject &config)
{
    QStringList servers;
    const QJsonArray list =
        config.value(u"domains").toObject().value(u"*").toObject().value(u"servers").toArray();
    for (const QJsonValue &server : list)
        servers << server.toString();
    return servers;
}

// A record keeps its servers in a flat top-level list, unlike the nested configuration, so its
// result can be compared directly with that of defaultDomainServers.
QStringList recordedServers(const QJsonObject &record)
{
    QStringList servers;
    for (const QJsonValue &server : record.value(u"servers").toArray())
        servers << server.toString();
    return servers;
}

// The error name always appears; the message follows after a colon only when the reply has one.
QString errorText(const QDBusMessage &reply)
{
    return reply.errorMessage().isEmpty()
               ? reply.errorName()
               : reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

// The backend's calls run one after another, so a revert never overtakes the apply it undoes.
// Shared with the calls under way, which may outlive the backend.
struct Steps : std::enable_shared_from_this<Steps> {
    using Step = std::function<void(std::function<void()> finished)>;
    QList<Step> waiting;
    bool running = false;

    void push(Step step)
    {
        // While a step is under way the new one only waits; the running step's finished callback
        // reaches it through next().
        waiting << std::move(step);
        if (!running)
            next();
    }
    void next()
    {
        if (waiting.isEmpty()) {
            running = false;
            return;
        }
        // Set before the step starts, since the step may push more work or finish synchronously; a
        // push during it must queue and not start a second chain.
        running = true;
        Step step = waiting.takeFirst();
        // Each step must call finished exactly once: without it the queue stalls, and a second
        // call would start the next step early. The captured pointer keeps the queue alive until
        // then.
        step([self = shared_from_this()] { self->next(); });
    }
};

} // namespace

void probeNetworkManager(QDBusConnection bus, int timeoutMs, QObject *context,
                         std::function<void(const NetworkManagerDns &)> done)
{
    if (!bus.isConnected()) {
        // Queued even though the answer is known, so done never runs before probeNetworkManager
        // has returned.
        QMetaObject::invokeMethod(
            context, [done] { done({}); }, Qt::QueuedConnection);
        return;
    }
    const QDBusMessage message =
        methodCall(kDnsManagerPath, kProperties, QStringLiteral("GetAll"), {kDnsManagerInterface});
    // Parented to the context: if that object is destroyed first, the watcher goes with it and
    // done is not called.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        NetworkManagerDns dns;
        // An error or a time-out skips this block, leaving running false and both strings empty.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QJsonObject props = toJson(reply.arguments().constFirst()).toObject();
            dns.running = true;
            dns.mode = props.value(u"Mode").toString();
            dns.rcManager = props.value(u"RcManager").toString();
        }
        done(dns);
    });
}

bool resolverFileNamesOnly(const QByteArray &text, const QStringList &servers)
{
    static const QRegularExpression nameserver(QStringLiteral("^\\s*nameserver\\s+(\\S+)"),
                                               QRegularExpression::MultilineOption);
    int seen = 0;
    for (auto it = nameserver.globalMatch(QString::fromUtf8(text)); it.hasNext(); ++seen)
        if (!servers.contains(it.next().captured(1)))
            return false;
    // A file without any nameserver line passes the loop untouched, so the count is what makes it
    // false.
    return seen > 0;
}

NetworkManagerBackend::NetworkManagerBackend(QDBusConnection bus, int timeoutMs)
    : m_bus(std::move(bus)), m_timeoutMs(timeoutMs)
{
}

// Destruction cancels nothing: queued steps and pending replies hold their own references and run
// on to their end.
NetworkManagerBackend::~NetworkManagerBackend() = default;

namespace {

// One D-Bus call, bounded; `then` gets the reply or the error (also a timeout's).
void callBus(QDBusConnection bus, int timeoutMs, bool blocking, const QDBusMessage &message,
             std::function<void(const QDBusMessage &reply)> then)
{
    // Answered as an ordinary error reply, so callers have one failure path. In this case and in
    // blocking mode, `then` runs before callBus returns.
    if (!bus.isConnected()) {
        then(QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                       QStringLiteral("no system bus")));
        return;
    }
    if (blocking) {
        then(bus.call(message, QDBus::Block, timeoutMs));
        return;
    }
    // No parent: the answer is awaited even when the backend is gone (a revert still
    // finishes); the timeout guarantees an answer.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, then] {
        watcher->deleteLater();
        then(watcher->reply());
    });
}

bool failed(const QDBusMessage &reply)
{
    return reply.type() != QDBusMessage::ReplyMessage;
}

// Puts the record's "previous" back when the global configuration is still ours.
void undoRecord(QDBusConnection bus, int timeoutMs, bool blocking, const QJsonObject &record,
                DnsDone done)
{
    // An empty "previous" is different from a missing one: apply records an empty object when no
    // global configuration existed, and undoing that means writing an empty map.
    if (!record.contains(u"previous")) {
        done({}); // recorded before anything was changed
        return;
    }
    QStringList ours;
    for (const QJsonValue &server : record.value(u"servers").toArray())
        ours << server.toString();
    callBus(bus, timeoutMs, blocking, getGlobalDns(),
            [bus, timeoutMs, blocking, record, ours, done](const QDBusMessage &reply) {
                if (failed(reply)) {
                    done(QStringLiteral("cannot read NetworkManager's global DNS configuration to "
                                        "put it back: %1")
                             .arg(errorText(reply)));
                    return;
                }
                // value(0) tolerates a reply without arguments, which ends up as an empty object
                // like an unset configuration.
                const QJsonObject now = toJson(reply.arguments().value(0)).toObject();
                // The comparison includes order: the same two servers swapped count as someone
                // else's change. That outcome is reported as success, because the record has
                // nothing left to undo.
                if (defaultDomainServers(now) != ours) {
                    qInfo("NetworkManager's global DNS configuration was changed by someone else "
                          "meanwhile; it is left as it is");
                    done({});
                    return;
                }
                const QVariantMap previous = fromJson(record.value(u"previous").toObject());
                callBus(
                    bus, timeoutMs, blocking, setGlobalDns(previous),
                    [done, cleared = previous.isEmpty()](const QDBusMessage &r) {
                        if (failed(r)) {
                            done(QStringLiteral("NetworkManager did not take back its earlier "
                                                "global DNS configuration: %1")
                                     .arg(errorText(r)));
                            return;
                        }
                        qInfo().noquote()
                            << (cleared
                                    ? "NetworkManager's global DNS configuration is cleared again"
                                    : "NetworkManager's earlier global DNS configuration is back");
                        done({});
                    });
            });
}

} // namespace

void NetworkManagerBackend::call(const QDBusMessage &message,
                                 std::function<void(const QDBusMessage &reply)> then)
{
    callBus(m_bus, m_timeoutMs, m_blocking, message, std::move(then));
}

// The steps of this backend, shared by its calls; a backend has one for its life.
static std::shared_ptr<Steps> stepsOf(std::shared_ptr<void> &slot)
{
    // Created on first use. The slot is a shared_ptr<void> because Steps is known only in this
    // source; it still destroys a Steps correctly, and the cast below holds as long as nothing
    // else is stored in it.
    if (!slot)
        slot = std::make_shared<Steps>();
    return std::static_pointer_cast<Steps>(slot);
}

void NetworkManagerBackend::apply(const DnsSettings &settings, DnsDone done)
{
    *m_stopped = true; // an earlier apply goes no further
    // A fresh flag for each apply: the earlier step keeps the old one, which stays true. Resetting
    // the shared flag instead would let the withdrawn apply continue.
    m_stopped = std::make_shared<bool>(false);
    QVariantMap config;
    // "searches" is left out when there are no search domains; the "*" entry, which covers every
    // name without a more specific domain, is always sent.
    if (!settings.searchDomains.isEmpty())
        config.insert(QStringLiteral("searches"), settings.searchDomains);
    config.insert(QStringLiteral("domains"),
                  QVariantMap{{QStringLiteral("*"),
                               QVariantMap{{QStringLiteral("servers"), settings.servers}}}});
    // Copied into locals so that the step's captures do not include the backend.
    auto applied = m_applied;
    const auto bus = m_bus;
    const int timeoutMs = m_timeoutMs;
    const bool blocking = m_blocking;
    stepsOf(m_steps)->push([=, stopped = m_stopped, recorder = m_recorder, earlier = m_earlier,
                            ifname = settings.interfaceName](std::function<void()> finished) {
        // Every way out of the step goes through here, which reports the result and then releases
        // the queue, so done runs before the next step starts.
        const auto finish = [finished, done](const QString &error) {
            done(error);
            finished();
        };
        // A revert or newer apply may have come while this step waited. The flag is read again
        // after the Get, the last point where stopping needs no undo; once the Set is sent, a
        // queued revert does the undoing.
        if (*stopped) {
            finish(QStringLiteral("the DNS settings of %1 were withdrawn before they were complete")
                       .arg(ifname));
            return;
        }
        callBus(bus, timeoutMs, blocking, getGlobalDns(), [=](const QDBusMessage &reply) {
            if (failed(reply)) {
                finish(
                    QStringLiteral("NetworkManager did not give its global DNS configuration: %1")
                        .arg(errorText(reply)));
                return;
            }
            if (*stopped) {
                finish(QStringLiteral(
                           "the DNS settings of %1 were withdrawn before they were complete")
                           .arg(ifname));
                return;
            }
            QJsonObject previous = toJson(reply.arguments().value(0)).toObject();
            // What is in force is still an earlier tunnel's that was never taken back: the
            // machine's own configuration is the one that tunnel recorded.
            if (earlier.contains(u"previous") && !defaultDomainServers(previous).isEmpty()
                && defaultDomainServers(previous) == recordedServers(earlier))
                previous = earlier.value(u"previous").toObject();
            QJsonObject record{
                {QStringLiteral("backend"), QString::fromLatin1(kRecordName)},
                {QStringLiteral("interface"), ifname},
                {QStringLiteral("previous"), previous},
                {QStringLiteral("servers"), QJsonArray::fromStringList(settings.servers)}};
            // Kept before the change, so a helper killed in between still puts it back.
            if (recorder)
                recorder(record);
            *applied = record;
            callBus(bus, timeoutMs, blocking, setGlobalDns(config), [=](const QDBusMessage &r) {
                // *applied keeps the record on success; that is what a later revert works from.
                if (!failed(r)) {
                    finish({});
                    return;
                }
                const QString error =
                    QStringLiteral("NetworkManager refused the tunnel's DNS servers as its global "
                                   "DNS configuration: %1")
                        .arg(errorText(r));
                // A refusal changed nothing; a time-out may have, now or when NetworkManager
                // gets to the call: put back what was there, and where that cannot be done
                // yet, keep the record applied so the change is undone later.
                const bool unanswered = r.type() != QDBusMessage::ErrorMessage
                    || r.errorName() == u"org.freedesktop.DBus.Error.NoReply"
                    || r.errorName() == u"org.freedesktop.DBus.Error.Timeout"
                    || r.errorName() == u"org.freedesktop.DBus.Error.TimedOut";
                *applied = {};
                // Run for a plain refusal too: it reads the configuration again and writes only if
                // our servers are found in it.
                undoRecord(bus, timeoutMs, blocking, record,
                           [finish, error, applied, record, unanswered](const QString &undoError) {
                               // If the Set timed out and the undo failed as well, the record
                               // returns to *applied, so mayHaveApplied() is true and a later
                               // revert tries again. After a definite refusal it stays empty.
                               if (unanswered && !undoError.isEmpty())
                                   *applied = record;
                               // The caller gets the reason the Set failed, not the outcome of the
                               // undo.
                               finish(error);
                           });
            });
        });
    });
}

// Setting the flag makes an apply that has not yet sent its Set give up; the queued step then
// undoes whatever the apply recorded.
void NetworkManagerBackend::revert(DnsDone done)
{
    *m_stopped = true;
    auto applied = m_applied;
    const auto bus = m_bus;
    const int timeoutMs = m_timeoutMs;
    const bool blocking = m_blocking;
    // Behind the apply under way: what it recorded is known once it is over.
    stepsOf(m_steps)->push([=](std::function<void()> finished) {
        // Read when the step runs, not when revert is called, since an apply ahead in the queue
        // may still fill or clear it. It is emptied before the undo, so a second revert behind
        // this one finds nothing and reports success.
        const QJsonObject record = *applied;
        *applied = {};
        if (record.isEmpty()) {
            done({});
            finished();
            return;
        }
        undoRecord(bus, timeoutMs, blocking, record, [done, finished](const QString &error) {
            done(error);
            finished();
        });
    });
}

void NetworkManagerBackend::forget(const QString &, DnsDone done)
{
    // Without a record there is nothing known to put back.
    done({});
}

void NetworkManagerBackend::forgetRecord(const QJsonObject &record, DnsDone done)
{
    // Works from the given record alone, outside the queue and without touching m_applied.
    // undoRecord receives copies, so the caller may delete the backend from inside done, as
    // PendingDnsUndo does.
    undoRecord(m_bus, m_timeoutMs, m_blocking, record, std::move(done));
}

void NetworkManagerBackend::rewriteResolvConf(DnsDone done)
{
    // Reload takes its flags as an unsigned 32-bit integer; fromValue keeps the constant's uint
    // type, so changing that type would change the call's signature.
    call(methodCall(kPath, kInterface, QStringLiteral("Reload"),
                    {QVariant::fromValue(kReloadDnsRc)}),
         [done](const QDBusMessage &reply) {
             done(failed(reply)
                      ? QStringLiteral("NetworkManager did not write resolv.conf anew: %1")
                            .arg(errorText(reply))
                      : QString());
         });
}

} // namespace tunneld
