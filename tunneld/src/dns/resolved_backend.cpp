#include "resolved_backend.h"

namespace tunneld {

ResolvedBackend::ResolvedBackend(QString resolvectl, CommandRunner runner)
    : m_resolvectl(std::move(resolvectl)), m_run(std::move(runner))
{
}

void ResolvedBackend::run(const QStringList &args)
{
    const CommandResult r = m_run(m_resolvectl, args, {});
    if (r.exitCode != 0)
        throw SystemError(QStringLiteral("“resolvectl %1” failed: %2").arg(args.join(u' '), r.errorOutput));
}

void ResolvedBackend::apply(const DnsSettings &settings)
{
    m_link = settings.interfaceName;
    run(QStringList{QStringLiteral("dns"), m_link} + settings.servers);
    // "~." routes every name to this link; search domains come after it.
    run(QStringList{QStringLiteral("domain"), m_link, QStringLiteral("~.")} + settings.searchDomains);
    run({QStringLiteral("default-route"), m_link, QStringLiteral("yes")});
}

void ResolvedBackend::revert()
{
    if (m_link.isEmpty())
        return;
    const QString link = m_link;
    m_link.clear();
    forget(link);
}

void ResolvedBackend::forget(const QString &interfaceName)
{
    run({QStringLiteral("revert"), interfaceName});
}

} // namespace tunneld
