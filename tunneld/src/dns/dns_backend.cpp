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

CommandRunner systemCommandRunner()
{
    return [](const QString &program, const QStringList &args, const QByteArray &input) {
        return runCommandWithInput(program, args, input);
    };
}

namespace {

bool pointsAtResolvedStub(const QString &resolvConf)
{
    const QFileInfo info(resolvConf);
    if (info.isSymLink() && info.symLinkTarget().endsWith(QStringLiteral("/systemd/resolve/stub-resolv.conf")))
        return true;
    // A copy of the stub file (some installs copy rather than link).
    QFile f(resolvConf);
    if (!f.open(QIODevice::ReadOnly))
        return false;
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
                                           CommandRunner runner)
{
    std::unique_ptr<DnsBackend> backend = makeDnsBackend(kind, tools, std::move(runner));
    if (!backend)
        return nullptr;
    backend->apply(settings);
    qInfo().noquote() << "DNS set through" << backend->name() << "on" << settings.interfaceName;
    return backend;
}

void revertSystemDns(std::unique_ptr<DnsBackend> &backend)
{
    if (!backend)
        return;
    try {
        backend->revert();
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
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

QString undoSystemDns(const QJsonObject &record, const DnsTools &tools, CommandRunner runner)
{
    const QString name = record.value(u"backend").toString();
    const QString ifname = record.value(u"interface").toString();
    std::optional<DnsBackendKind> kind;
    for (DnsBackendKind k : {DnsBackendKind::Resolved, DnsBackendKind::Resolvconf})
        if (name == kindName(k))
            kind = k;
    if (!kind || !isValidInterfaceName(ifname))
        return {};
    std::unique_ptr<DnsBackend> backend = makeDnsBackend(*kind, tools, std::move(runner));
    try {
        backend->forget(ifname);
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
        return {};
    }
    return QStringLiteral("took the DNS servers of %1 out of %2").arg(ifname, backend->name());
}

} // namespace tunneld
