#include "resolved_backend.h"

#include <memory>

namespace tunneld {

namespace {

QString failure(const QStringList &args, const CommandResult &r)
{
    return QStringLiteral("“resolvectl %1” failed: %2").arg(args.join(u' '), r.errorOutput);
}

} // namespace

ResolvedBackend::ResolvedBackend(QString resolvectl, CommandRunner runner)
    : m_resolvectl(std::move(resolvectl)), m_run(std::move(runner))
{
}

void ResolvedBackend::apply(const DnsSettings &settings, DnsDone done)
{
    m_link = settings.interfaceName;
    *m_stopped = true; // an earlier apply goes no further
    m_stopped = std::make_shared<bool>(false);
    const QList<QStringList> steps{
        QStringList{QStringLiteral("dns"), m_link} + settings.servers,
        // "~." routes every name to this link; search domains come after it.
        QStringList{QStringLiteral("domain"), m_link, QStringLiteral("~.")} +
            settings.searchDomains,
        {QStringLiteral("default-route"), m_link, QStringLiteral("yes")},
    };
    // Each step is queued only when the one before succeeded; nothing here
    // refers to the backend, which may be gone before the steps are.
    auto step = std::make_shared<std::function<void(qsizetype)>>();
    *step = [weakStep = std::weak_ptr(step), steps, stopped = m_stopped, run = m_run,
             program = m_resolvectl, link = m_link, done = std::move(done)](qsizetype i) {
        if (*stopped) {
            done(QStringLiteral("the DNS settings of %1 were withdrawn before they were complete")
                     .arg(link));
            return;
        }
        if (i == steps.size()) {
            done({});
            return;
        }
        run(program, steps.at(i), {},
            [self = weakStep.lock(), steps, stopped, run, program, link, done,
             i](const CommandResult &r) {
                if (r.exitCode == 0) {
                    (*self)(i + 1);
                    return;
                }
                const QString error = failure(steps.at(i), r);
                if (*stopped || i == 0) {
                    done(error); // a revert is queued already, or nothing was set
                    return;
                }
                // Half applied: what the earlier steps set is taken back first.
                *stopped = true;
                run(program, {QStringLiteral("revert"), link}, {},
                    [error, done](const CommandResult &) { done(error); });
            });
    };
    (*step)(0);
}

void ResolvedBackend::revert(DnsDone done)
{
    *m_stopped = true;
    if (m_link.isEmpty()) {
        done({});
        return;
    }
    const QString link = m_link;
    m_link.clear();
    forget(link, std::move(done));
}

void ResolvedBackend::forget(const QString &interfaceName, DnsDone done)
{
    const QStringList args{QStringLiteral("revert"), interfaceName};
    m_run(m_resolvectl, args, {}, [args, done = std::move(done)](const CommandResult &r) {
        done(r.exitCode == 0 ? QString() : failure(args, r));
    });
}

} // namespace tunneld
