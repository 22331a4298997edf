/*
 * Feeds the tunnel's resolvers to resolvconf as one named record and deletes that record again.
 * apply() and forget() each hand one command to the runner, and exit code 0 becomes the empty
 * error string that done() receives. revert() is forget() for the name apply() remembered.
 */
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

void ResolvconfBackend::apply(const DnsSettings &settings, DnsDone done)
{
    // Set before the program runs, so a revert while it runs is queued behind it.
    m_record = QStringLiteral("tun.") + settings.interfaceName;
    m_run(m_resolvconf,
          {QStringLiteral("-a"), m_record, QStringLiteral("-m"), QStringLiteral("0"),
           QStringLiteral("-x")},
          recordText(settings), [done = std::move(done)](const CommandResult &r) {
              done(r.exitCode == 0
                       ? QString()
                       : QStringLiteral("resolvconf could not take the tunnel's DNS servers: %1")
                             .arg(r.errorOutput));
          });
}

void ResolvconfBackend::revert(DnsDone done)
{
    if (m_record.isEmpty()) {
        done({});
        return;
    }
    const QString record = m_record;
    // Cleared before the delete is run, so a second revert() succeeds at once without another
    // command.
    m_record.clear();
    // Drops the four characters "tun.", which forget() puts back: "tun.wg0" is passed as "wg0".
    forget(record.mid(4), std::move(done));
}

void ResolvconfBackend::forget(const QString &interfaceName, DnsDone done)
{
    const QString record = QStringLiteral("tun.") + interfaceName;
    m_run(m_resolvconf, {QStringLiteral("-d"), record, QStringLiteral("-f")}, {},
          [done = std::move(done)](const CommandResult &r) {
              done(r.exitCode == 0
                       ? QString()
                       : QStringLiteral("resolvconf could not drop the tunnel's DNS servers: %1")
                             .arg(r.errorOutput));
          });
}

} // namespace tunneld
