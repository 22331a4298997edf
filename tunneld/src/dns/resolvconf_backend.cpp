#include "resolvconf_backend.h"

namespace tunneld {

ResolvconfBackend::ResolvconfBackend(QString resolvconf, CommandRunner runner)
    : m_resolvconf(std::move(resolvconf)), m_run(std::move(runner))
{
}

QByteArray ResolvconfBackend::recordText(const DnsSettings &settings)
{
    QByteArray text;
    for (const QString &s : settings.servers)
        text += "nameserver " + s.toLatin1() + '\n';
    if (!settings.searchDomains.isEmpty())
        text += "search " + settings.searchDomains.join(u' ').toLatin1() + '\n';
    return text;
}

void ResolvconfBackend::apply(const DnsSettings &settings)
{
    const QString record = QStringLiteral("tun.") + settings.interfaceName;
    const CommandResult r = m_run(m_resolvconf, {QStringLiteral("-a"), record, QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-x")},
                                  recordText(settings));
    if (r.exitCode != 0)
        throw SystemError(QStringLiteral("resolvconf could not take the tunnel's DNS servers: %1").arg(r.errorOutput));
    m_record = record;
}

void ResolvconfBackend::revert()
{
    if (m_record.isEmpty())
        return;
    const QString record = m_record;
    m_record.clear();
    forget(record.mid(4));
}

void ResolvconfBackend::forget(const QString &interfaceName)
{
    const QString record = QStringLiteral("tun.") + interfaceName;
    const CommandResult r = m_run(m_resolvconf, {QStringLiteral("-d"), record, QStringLiteral("-f")}, {});
    if (r.exitCode != 0)
        throw SystemError(QStringLiteral("resolvconf could not drop the tunnel's DNS servers: %1").arg(r.errorOutput));
}

} // namespace tunneld
