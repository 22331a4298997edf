/*
 * Walks a chain of blocking D-Bus queries: the process id leads to a unit, the unit to its job and
 * the job to its type, and a plain "stop" is then weighed against the manager's overall state.
 * call() turns an error, a time-out or an empty reply into an invalid QVariant, so the steps up to
 * the job type end in Unknown when an answer is not what they need. No state is kept between one
 * question and the next.
 */
#include "stop_reason.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QtDebug>

#include <unistd.h>

namespace tunneld {

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The reply's first argument, or an invalid variant after an error or a time-out.
QVariant call(QDBusConnection &bus, int timeoutMs, const QString &path, const QString &interface,
              const QString &method, const QVariantList &arguments)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kSystemd, path, interface, method);
    m.setArguments(arguments);
    // Asking must not make the bus launch the service it asks.
    m.setAutoStartService(false);
    const QDBusMessage reply = bus.call(m, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qInfo().noquote() << "systemd did not say why the helper stops:" << reply.errorName();
        return {};
    }
    const QVariant first = reply.arguments().constFirst();
    // Properties.Get wraps its value in a D-Bus variant, while GetUnitByPID returns a bare object
    // path; unwrapping here lets callers test the inner type in both cases.
    return first.userType() == qMetaTypeId<QDBusVariant>()
               ? qvariant_cast<QDBusVariant>(first).variant()
               : first;
}

QVariant property(QDBusConnection &bus, int timeoutMs, const QString &path,
                  const QString &interface, const QString &name)
{
    return call(bus, timeoutMs, path, kProperties, QStringLiteral("Get"), {interface, name});
}

} // namespace

StopReason askWhyStopping(QDBusConnection bus, int timeoutMs)
{
    // Only a service manager's own child has an invocation; a helper run by hand or by a test
    // keeps today's way.
    if (qEnvironmentVariableIsEmpty("INVOCATION_ID") || !bus.isConnected())
        return StopReason::Unknown;
    // The method takes an unsigned 32-bit id, and Qt derives the D-Bus type from the C++ one, so a
    // plain int would be sent with the wrong signature.
    const QVariant unit = call(bus, timeoutMs, QStringLiteral("/org/freedesktop/systemd1"),
                               QStringLiteral("org.freedesktop.systemd1.Manager"),
                               QStringLiteral("GetUnitByPID"), {uint(::getpid())});
    if (unit.userType() != qMetaTypeId<QDBusObjectPath>())
        return StopReason::Unknown;
    const QVariant job =
        property(bus, timeoutMs, qvariant_cast<QDBusObjectPath>(unit).path(),
                 QStringLiteral("org.freedesktop.systemd1.Unit"), QStringLiteral("Job"));
    // Job is a structure of id and path, which Qt hands over still marshalled as a QDBusArgument.
    if (job.userType() != qMetaTypeId<QDBusArgument>())
        return StopReason::Unknown;
    uint jobId = 0;
    QDBusObjectPath jobPath;
    // Must stay const: the const overload of beginStructure() reads, the other one starts writing.
    const auto arg = qvariant_cast<QDBusArgument>(job);
    arg.beginStructure();
    arg >> jobId >> jobPath;
    arg.endStructure();
    if (jobId == 0)
        return StopReason::Unknown; // a signal with no job behind it: someone's kill
    const QString type =
        property(bus, timeoutMs, jobPath.path(), QStringLiteral("org.freedesktop.systemd1.Job"),
                 QStringLiteral("JobType"))
            .toString();
    // A substring test, so "try-restart" counts as well as "restart".
    if (type.contains(u"restart"))
        return StopReason::Restart;
    if (type != u"stop")
        return StopReason::Unknown;
    const QString state =
        property(bus, timeoutMs, QStringLiteral("/org/freedesktop/systemd1"),
                 QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("SystemState"))
            .toString();
    // Shutting down (or not saying): the next boot brings the tunnel back behind its protection.
    if (state.isEmpty() || state == u"stopping")
        return StopReason::Restart;
    // Reached only by a "stop" job with a known state other than "stopping", for example "running"
    // or "degraded".
    return StopReason::Deliberate;
}

const char *toString(StopReason reason)
{
    switch (reason) {
    case StopReason::Restart:
        return "a restart";
    case StopReason::Deliberate:
        return "a deliberate stop";
    case StopReason::Unknown:
        break;
    }
    return "no known reason";
}

} // namespace tunneld
