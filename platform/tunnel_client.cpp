#include "tunnel_client.h"

namespace merlon {

TunnelClient::TunnelClient(QString socketPath, QObject *parent)
    : TunnelComponent(parent), m_socketPath(std::move(socketPath))
{
}

TunnelClient::~TunnelClient() = default;

QCoro::Task<void> TunnelClient::initialize(QString, QString, QString)
{
    throw TunnelComponentError(QStringLiteral("The tunnel helper is not available"));
    co_return;
}

QCoro::Task<void> TunnelClient::start(QString, QString, QString)
{
    throw TunnelComponentError(QStringLiteral("The tunnel helper is not available"));
    co_return;
}

QCoro::Task<void> TunnelClient::stop()
{
    throw TunnelComponentError(QStringLiteral("The tunnel helper is not available"));
    co_return;
}

QCoro::Task<std::optional<QString>> TunnelClient::stage() { co_return std::nullopt; }

} // namespace merlon
