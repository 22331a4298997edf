/*
 * Picks how DNS servers get into the system resolver and drives the chosen backend from set-up to
 * undo. Within one run, applySystemDns() hands back the backend object and revertSystemDns()
 * consumes it. Across runs only the JSON record survives, so undoSystemDns() rebuilds a backend
 * from its two strings. The File kind has no backend object here and comes out as a null pointer.
 */
#include "dns_backend.h"

#include "resolvconf_backend.h"
#include "resolved_backend.h"
#include "tunnel_config.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtDebug>

#include <optional>

namespace tunneld {

namespace {

bool pointsAtResolvedStub(const QString &resolvConf)
{
    const QFileInfo info(resolvConf);
    // Only the end of the target is compared, so the directory the link leads through does not
    // matter. A link to another file falls through to the content check below.
    if (info.isSymLink() && info.symLinkTarget().endsWith(QStringLiteral("/systemd/resolve/stub-resolv.conf")))
        return true;
    // A copy of the stub file (some installs copy rather than link).
    QFile f(resolvConf);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Multiline mode anchors ^ and $ at each line, so one stub line among others is enough, while
    // a commented-out one does not match.
    static const QRegularExpression stub(QStringLiteral("^\\s*nameserver\\s+127\\.0\\.0\\.53\\s*$"),
                                         QRegularExpression::MultilineOption);
    return stub.match(QString::fromUtf8(f.read(64 * 1024))).hasMatch();
}

} // namespace

DnsBackendKind chooseDnsBackend(const DnsTools &tools)
{
    if (pointsAtResolvedStub(tools.resolvConf) && QFileInfo(tools.resolvectl).isExecutable())
        return DnsBackendKind::Resolved;
    if (QFileInfo(tools.resolvconf).isExecutable())
        return DnsBackendKind::Resolvconf;
    return DnsBackendKind::File;
}

std::unique_ptr<DnsBackend> makeDnsBackend(DnsBackendKind kind, const DnsTools &tools, CommandRunner runner)
{
    switch (kind) {
    case DnsBackendKind::Resolved:
        return std::make_unique<ResolvedBackend>(tools.resolvectl, std::move(runner));
    case DnsBackendKind::Resolvconf:
        return std::make_unique<ResolvconfBackend>(tools.resolvconf, std::move(runner));
    case DnsBackendKind::File:
        break;
    }
    return nullptr;
}

std::unique_ptr<DnsBackend> applySystemDns(DnsBackendKind kind, const DnsTools &tools, const DnsSettings &settings,
                                           CommandRunner runner, DnsDone done)
{
    std::unique_ptr<DnsBackend> backend = makeDnsBackend(kind, tools, std::move(runner));
    if (!backend)
        return nullptr;
    // The callback holds copies of the name and interface, not the backend, because it may run
    // after the backend is destroyed.
    backend->apply(settings, [name = backend->name(), ifname = settings.interfaceName, done = std::move(done)](const QString &error) {
        if (error.isEmpty())
            qInfo().noquote() << "DNS set through" << name << "on" << ifname;
        done(error);
    });
    return backend;
}

void revertSystemDns(std::unique_ptr<DnsBackend> &backend, std::function<void()> done)
{
    if (!backend) {
        if (done)
            done();
        return;
    }
    backend->revert([done = std::move(done)](const QString &error) {
        if (!error.isEmpty())
            qWarning().noquote() << error;
        if (done)
            done();
    });
    // Dropped without waiting for the revert to report. The pointer is null from here on, so a
    // second call only runs its `done`.
    backend.reset();
}

namespace {

QString kindName(DnsBackendKind kind)
{
    return kind == DnsBackendKind::Resolved ? QStringLiteral("resolved") : QStringLiteral("resolvconf");
}

} // namespace

QJsonObject systemDnsRecord(DnsBackendKind kind, const QString &interfaceName)
{
    return {{QStringLiteral("backend"), kindName(kind)}, {QStringLiteral("interface"), interfaceName}};
}

void undoSystemDns(const QJsonObject &record, const DnsTools &tools, CommandRunner runner,
                   std::function<void(const QString &line)> done)
{
    const QString name = record.value(u"backend").toString();
    const QString ifname = record.value(u"interface").toString();
    std::optional<DnsBackendKind> kind;
    // Compared through kindName(), the function that wrote the record, so both sides agree on the
    // spelling. An unknown name leaves `kind` empty.
    for (DnsBackendKind k : {DnsBackendKind::Resolved, DnsBackendKind::Resolvconf})
        if (name == kindName(k))
            kind = k;
    if (!kind || !isValidInterfaceName(ifname)) {
        done({});
        return;
    }
    // Never null, as the loop above yields only the two kinds that have a backend. It is destroyed
    // on return, while its queued programs still run.
    std::unique_ptr<DnsBackend> backend = makeDnsBackend(*kind, tools, std::move(runner));
    backend->forget(ifname, [ifname, backendName = backend->name(), done = std::move(done)](const QString &error) {
        if (!error.isEmpty()) {
            qWarning().noquote() << error;
            done({});
            return;
        }
        done(QStringLiteral("took the DNS servers of %1 out of %2").arg(ifname, backendName));
    });
}

} // namespace tunneld
