// The tunnel component on Linux: a client of the privileged helper merlon-tunneld over its
// Unix socket.
#pragma once

#include "tunnel_component.h"

namespace merlon {

class TunnelClient : public TunnelComponent {
    Q_OBJECT
public:
    explicit TunnelClient(QString socketPath, QObject *parent = nullptr);
    ~TunnelClient() override;

    const QString &socketPath() const { return m_socketPath; }

    QCoro::Task<void> initialize(QString interfaceName, QString vpnName, QString appGroup) override;
    QCoro::Task<void> start(QString providerBundleId, QString serverAddress, QString config) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<std::optional<QString>> stage() override;

private:
    QString m_socketPath;
};

} // namespace merlon
