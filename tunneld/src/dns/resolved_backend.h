// The tunnel's DNS through systemd-resolved, set per link with resolvectl: the
// servers and search domains on the tunnel's interface, the routing domain "~."
// so every name is asked there, and the link as the default DNS route. Revert
// hands the link back to resolved (resolved also forgets it when the interface
// goes away).
#pragma once

#include "dns_backend.h"

namespace tunneld {

class ResolvedBackend : public DnsBackend {
public:
    ResolvedBackend(QString resolvectl, CommandRunner runner);
    [[nodiscard]] QString name() const override { return QStringLiteral("systemd-resolved"); }
    void apply(const DnsSettings &settings) override;
    void revert() override;
    void forget(const QString &interfaceName) override;

private:
    void run(const QStringList &args);

    QString m_resolvectl;
    CommandRunner m_run;
    QString m_link; // set while applied
};

} // namespace tunneld
