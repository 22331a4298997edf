#include "auth_client.h"

#include "secure_store.h"

namespace merlon {

namespace {
AuthClient *g_client = nullptr;
}

struct AuthClient::Private {
    SecureStore *store = nullptr;
    std::optional<AuthSession> session;
    std::optional<AuthStreamItem> latest;
};

AuthClient::AuthClient(SecureStore *store, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->store = store;
}

AuthClient::~AuthClient()
{
    if (g_client == this)
        g_client = nullptr;
}

AuthClient *AuthClient::instance() { return g_client; }
void AuthClient::setInstance(AuthClient *client) { g_client = client; }

QCoro::Task<void> AuthClient::initialize(QUrl, QString) { co_return; }

std::optional<AuthSession> AuthClient::currentSession() const { return d->session; }
std::optional<AuthStreamItem> AuthClient::latestItem() const { return d->latest; }

QMetaObject::Connection AuthClient::listen(QObject *context,
                                           std::function<void(const AuthStreamItem &)> listener)
{
    if (d->latest)
        listener(*d->latest);
    return connect(this, &AuthClient::streamItem, context, listener);
}

QCoro::Task<AuthSession> AuthClient::signInWithPassword(QString, QString)
{
    throw AuthException(QStringLiteral("Sign-in is not available"));
    co_return AuthSession{};
}

QCoro::Task<void> AuthClient::signOut() { co_return; }

} // namespace merlon
