// The tunnel's DNS through systemd-resolved, set per link with resolvectl: the
// servers and search domains on the tunnel's interface, the routing domain "~."
// so every name is asked there, and the link as the default DNS route. Revert
// hands the link back to resolved (resolved also forgets it when the interface
// goes away).
#pragma once

#include "dns_backend.h"

#include <memory>

namespace tunneld {

class ResolvedBackend : public DnsBackend {
public:
    ResolvedBackend(QString resolvectl, CommandRunner runner);
    [[nodiscard]] QString name() const override { return QStringLiteral("systemd-resolved"); }
    void apply(const DnsSettings &settings, DnsDone done) override;
    void revert(DnsDone done) override;
    void forget(const QString &interfaceName, DnsDone done) override;

private:
    QString m_resolvectl;
    CommandRunner m_run;
    QString m_link; // set while applied
    // Shared with the steps of the apply under way: set, its next step never runs.
    std::shared_ptr<bool> m_stopped = std::make_shared<bool>(false);
};

} // namespace tunneld
