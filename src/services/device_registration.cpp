#include "device_registration.h"

#include "auth_client.h"
#include "log_categories.h"
#include "merlon_api.h"

#include <QPointer>

#include <optional>

namespace merlon {

namespace {

constexpr int unauthorized = 401;

} // namespace

QCoro::Task<Provisioning> registerDevice(MerlonApi &api, AuthClient *auth, QString fallbackToken,
                                         QString deviceId, QString name, QString publicKey)
{
    const QPointer<AuthClient> client(auth);
    QString token = fallbackToken;
    if (client)
        token = co_await client->accessToken();

    // Each try keeps its outcome; the refusal's status decides what comes next.
    int refusedStatus = 0;
    std::exception_ptr failure;
    std::optional<Provisioning> answer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        refusedStatus = 0;
        failure = nullptr;
        try {
            answer = co_await api.createDevice(token, deviceId, name, publicKey);
        } catch (const MerlonApiException &error) {
            refusedStatus = error.httpStatus();
            failure = std::current_exception();
        }
        if (answer)
            co_return std::move(*answer);
        if (refusedStatus != unauthorized || !client || attempt > 0)
            break;
        // The service refused a token we hold for good: refresh the session and try once more.
        // A refresh the service refuses ends the session, and accessToken() then says so.
        qCInfo(lcProvisioning,
               "Provisioning refused the access token; refreshing the session once");
        co_await client->refreshSession();
        if (!client)
            break;
        token = co_await client->accessToken();
    }

    if (refusedStatus == unauthorized && client) {
        qCWarning(lcProvisioning, "Provisioning refused a freshly refreshed session; signing out");
        try {
            co_await client->signOut();
        } catch (...) {
            // The local sign-out is done before the service is told; its failure changes nothing.
        }
    }
    std::rethrow_exception(failure);
}

} // namespace merlon
