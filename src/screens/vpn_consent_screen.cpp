/*
 * Keeps the consent page's state and runs the store as a coroutine. The private setters signal
 * real changes only, so bindings stay quiet on repeated values. acceptAsync uses the saving flag
 * as its lock and reports the outcome through the message or the accepted signal.
 */
#include "vpn_consent_screen.h"

#include "async.h"
#include "errors.h"

#include <QPointer>

#include <stdexcept>

namespace merlon {

VpnConsentScreen::VpnConsentScreen(QObject *parent) : QObject(parent) {}
VpnConsentScreen::VpnConsentScreen(SecureStore *store, QObject *parent) : QObject(parent), m_store(store) {}
VpnConsentScreen::~VpnConsentScreen() = default;

void VpnConsentScreen::setSession(const std::optional<AuthSession> &session)
{
    if (m_session == session)
        return;
    m_session = session;
    Q_EMIT sessionChanged();
}

QVariant VpnConsentScreen::sessionVariant() const
{
    return m_session ? QVariant::fromValue(*m_session) : QVariant();
}

void VpnConsentScreen::setSessionVariant(const QVariant &session)
{
    // An empty variant or one of another type clears the session instead of keeping the previous
    // one.
    if (session.canConvert<AuthSession>() && session.isValid())
        setSession(session.value<AuthSession>());
    else
        setSession(std::nullopt);
}

void VpnConsentScreen::setConfirmed(bool confirmed)
{
    if (m_saving || m_confirmed == confirmed) {
        Q_EMIT confirmedChanged(); // a view that toggled anyway shows the kept value again
        return;
    }
    m_confirmed = confirmed;
    Q_EMIT confirmedChanged();
    Q_EMIT canAcceptChanged();
}

void VpnConsentScreen::setSaving(bool saving)
{
    if (m_saving == saving)
        return;
    m_saving = saving;
    Q_EMIT savingChanged();
    // canAccept is computed from this flag too, so its bindings need their own signal.
    Q_EMIT canAcceptChanged();
}

void VpnConsentScreen::setMessage(std::optional<QString> message)
{
    if (m_message == message)
        return;
    m_message = std::move(message);
    Q_EMIT messageChanged();
}

VpnConsentService &VpnConsentScreen::consentService()
{
    if (!m_consentService)
        m_consentService = std::make_unique<VpnConsentService>(m_store);
    return *m_consentService;
}

void VpnConsentScreen::accept() { spawn(acceptAsync()); }

QCoro::Task<void> VpnConsentScreen::acceptAsync()
{
    if (!m_confirmed || m_saving)
        co_return;
    // Set before the first wait, so a second click during the store stops at the check above.
    setSaving(true);
    setMessage(std::nullopt);

    QPointer<VpnConsentScreen> self(this);
    std::optional<QString> failure;
    try {
        // Thrown inside the try, so a missing session ends like a failed store.
        if (!m_session)
            throw std::runtime_error("No signed-in account");
        co_await consentService().accept(m_session->user.id);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // The screen may be destroyed during the wait; no member may be touched before this check.
    if (!self)
        co_return;
    if (failure) {
        // The box stays ticked, so the button is enabled again for a retry.
        setSaving(false);
        setMessage(failure);
        co_return;
    }
    Q_EMIT accepted();
}

} // namespace merlon
