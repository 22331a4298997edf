// The tunnel's DNS through resolvconf (openresolv or Debian's resolvconf): one
// record named after the tunnel, "tun." first so Debian's interface order
// puts it ahead of the physical links, exclusive (-x) and first (-m 0) for
// openresolv. Revert deletes that record only.
#pragma once

#include "dns_backend.h"

namespace tunneld {

class ResolvconfBackend : public DnsBackend {
public:
    ResolvconfBackend(QString resolvconf, CommandRunner runner);
    [[nodiscard]] QString name() const override { return QStringLiteral("resolvconf"); }
    void apply(const DnsSettings &settings, DnsDone done) override;
    void revert(DnsDone done) override;
    void forget(const QString &interfaceName, DnsDone done) override;

    // The resolv.conf lines resolvconf receives.
    [[nodiscard]] static QByteArray recordText(const DnsSettings &settings);

private:
    QString m_resolvconf;
    CommandRunner m_run;
    QString m_record; // set while applied
};

} // namespace tunneld
