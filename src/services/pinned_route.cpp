#include "pinned_route.h"

#include "app_context.h"
#include "log_categories.h"
#include "tunnel_component.h"

#include <QHostAddress>
#include <QUrl>

namespace merlon {

namespace {

int defaultPort(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") ? 80 : 443;
}

} // namespace

QList<QNetworkRequest> pinnedRequests(const QNetworkRequest &original,
                                      const QMap<QString, QStringList> &pinnedHosts)
{
    QList<QNetworkRequest> out;
    const QUrl url = original.url();
    const QString host = url.host().toLower();
    if (host.isEmpty() || !QHostAddress(host).isNull())
        return out; // an address already: nothing to look up
    const int port = url.port(defaultPort(url));
    const QStringList addresses = pinnedHosts.value(host + u':' + QString::number(port));
    for (const QString &entry : addresses) {
        // "198.51.100.7:443" or "[2001:db8::7]:443", as the helper writes them.
        const QUrl parsed(QStringLiteral("tcp://") + entry);
        const QHostAddress address(parsed.host());
        if (!parsed.isValid() || address.isNull() || parsed.port() != port)
            continue;
        // What Qt would have written itself for the name: host, and the port when not the
        // scheme's own.
        QByteArray hostHeader = url.host(QUrl::FullyEncoded).toUtf8();
        if (url.port() != -1 && url.port() != defaultPort(url))
            hostHeader += ':' + QByteArray::number(url.port());
        QNetworkRequest request = original;
        QUrl byAddress = url;
        byAddress.setHost(address.toString());
        request.setUrl(byAddress);
        request.setRawHeader("Host", hostHeader);
        // The certificate is checked against the name, and the name is what the TLS handshake
        // asks the server for.
        request.setPeerVerifyName(host);
        // HTTP/2 takes the authority from the URL, not from the Host header: the server would
        // see the address.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        out << request;
    }
    return out;
}

QCoro::Task<QList<QNetworkRequest>> routedRequests(QNetworkRequest request, TunnelComponent *tunnel)
{
    if (!tunnel)
        tunnel = appContext().tunnel;
    const QString host = request.url().host();
    if (!tunnel || host.isEmpty() || !QHostAddress(host).isNull())
        co_return {request};
    const TunnelState &state = tunnel->state();
    if (!state.trafficBlocked() || state.reason != QLatin1String(TunnelState::alwaysRequire))
        co_return {request};
    QMap<QString, QStringList> pinned;
    try {
        pinned = (co_await tunnel->settings()).pinnedHosts;
    } catch (const std::exception &e) {
        // The lookup by name then fails with its own error, which is what the user reads.
        qCWarning(lcTunnel).noquote()
            << "the pinned addresses of the hosted services are unknown:" << e.what();
        co_return {request};
    }
    const QList<QNetworkRequest> byAddress = pinnedRequests(request, pinned);
    co_return byAddress.isEmpty() ? QList<QNetworkRequest>{request} : byAddress;
}

} // namespace merlon
