// The per-account consent to the VPN data notice, kept in the secure store.
//
// One entry per account, key "merlon_vpn_data_consent_v1_" + user id, value "accepted". An
// account has consented exactly when its entry holds that text, character for character; a
// missing entry, an empty value or any other text means not consented. Nothing deletes an
// entry: signing out keeps it.
//
// The service keeps no copy of any flag: every instance reads and writes the same entries.
// Store failures pass to the caller unchanged (SecureStoreError).
#pragma once

#include <QCoroTask>
#include <QString>

namespace merlon {

class SecureStore;

class VpnConsentService {
public:
    // `store` defaults to the process-wide secure store; it must outlive the service.
    explicit VpnConsentService(SecureStore *store = nullptr);

    [[nodiscard]] static QString storageKey(const QString &userId);
    static constexpr const char *acceptedValue = "accepted";

    [[nodiscard]] QCoro::Task<bool> hasConsented(QString userId) const;
    // Stores "accepted" for the account, replacing whatever was there.
    QCoro::Task<void> accept(QString userId) const;

private:
    SecureStore *m_store;
};

} // namespace merlon
