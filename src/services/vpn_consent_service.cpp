/*
 * Reads and writes one consent entry per account, with both operations taking the entry's name
 * from storageKey so that they cannot drift apart.
 */
#include "vpn_consent_service.h"

#include "app_context.h"
#include "secure_store.h"

#include <stdexcept>

namespace merlon {

// The fallback is looked up once, here. If the context holds no store at that moment, the pointer
// stays null and both operations throw.
VpnConsentService::VpnConsentService(SecureStore *store)
    : m_store(store ? store : appContext().secureStore)
{
}

QString VpnConsentService::storageKey(const QString &userId)
{
    return QStringLiteral("merlon_vpn_data_consent_v1_") + userId;
}

QCoro::Task<bool> VpnConsentService::hasConsented(QString userId) const
{
    SecureStore *store = m_store;
    if (!store)
        throw std::runtime_error("The secure store is not available");
    const std::optional<QString> value = co_await store->read(storageKey(userId));
    co_return value && *value == QLatin1String(acceptedValue);
}

QCoro::Task<void> VpnConsentService::accept(QString userId) const
{
    SecureStore *store = m_store;
    if (!store)
        throw std::runtime_error("The secure store is not available");
    co_await store->write(storageKey(userId), QString::fromLatin1(acceptedValue));
}

} // namespace merlon
