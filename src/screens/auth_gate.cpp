/*
 * Chooses the window's screen by running the same redraw() for stream items, settled refreshes,
 * retry timeouts and user retries. redraw() settles which session applies and starts an
 * asynchronous consent read; readConsent() stores the outcome and choose() maps it to a screen.
 * m_latestRead ties them together: each redraw raises it, so a read that ends with an older number
 * is ignored.
 */
#include "auth_gate.h"

#include "app_context.h"
#include "async.h"
#include "errors.h"
#include "log_categories.h"
#include "secure_store.h"

#include <QPointer>

namespace merlon {

AuthGate::AuthGate(QObject *parent) : AuthGate(AuthClient::instance(), nullptr, parent) {}

AuthGate::AuthGate(AuthClient *client, SecureStore *store, QObject *parent)
    : QObject(parent), m_client(client), m_store(store ? store : appContext().secureStore), m_consent(store)
{
    if (m_store)
        connect(m_store, &SecureStore::availabilityChanged, this, &AuthGate::storeProblemChanged);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &AuthGate::redraw);
    // Drawn once before listening, so the client's current session shows without waiting for a
    // stream item.
    redraw();
    if (m_client) {
        m_client->listen(this, [this](const AuthStreamItem &item) {
            m_lastItem = item;
            redraw();
        });
        // While the client is settling, redraw() starts no read; this signal moves the gate on
        // when the refresh ends.
        connect(m_client, &AuthClient::refreshSettled, this, &AuthGate::redraw);
    }
}

QVariant AuthGate::sessionVariant() const
{
    return m_session ? QVariant::fromValue(*m_session) : QVariant();
}

QString AuthGate::storeProblem() const
{
    const QString reason = m_store ? m_store->unavailableReason() : QString();
    if (reason.isEmpty())
        return {};
    return QStringLiteral("Merlon VPN ne peut pas garder votre session\u00a0: %1.\n\nRelancez ensuite Merlon VPN.")
        .arg(reason);
}

void AuthGate::retryStore()
{
    if (m_store && !m_store->unavailableReason().isEmpty())
        spawn(m_store->checkAgain());
}

void AuthGate::redraw()
{
    std::optional<AuthSession> session = m_lastItem ? m_lastItem->session : std::nullopt;
    if (!session && m_client)
        session = m_client->currentSession();

    if (!session) {
        // The user id is forgotten as well, so the same account signing in again counts as new and
        // does not inherit the old answer.
        m_checkUserId.reset();
        m_answer.reset();
        resetFailedReads();
        ++m_latestRead; // drops any pending read
        setSession(std::nullopt);
        setScreen(Login);
        return;
    }

    // A kept session whose token is due waits for its refresh: until then no screen that could
    // send the old token is shown. The refresh is bounded, and its outcome redraws.
    if (m_client && m_client->settling()) {
        ++m_latestRead; // drops any pending read
        // m_checkUserId and m_answer stay, so after the refresh the same user returns at once to
        // the previous screen while a new read runs.
        setSession(std::nullopt);
        setScreen(ConsentLoading);
        return;
    }

    const QString userId = session->user.id;
    if (m_checkUserId != userId) {
        m_checkUserId = userId;
        m_answer.reset();
        resetFailedReads();
    }
    // Set before choose(), so a screen that appears already finds its session.
    setSession(session);
    const quint64 read = ++m_latestRead;
    choose();
    spawn(readConsent(read, userId));
}

// `userId` is taken by value because the coroutine outlives the local in redraw() that it comes
// from.
QCoro::Task<void> AuthGate::readConsent(quint64 read, QString userId)
{
    QPointer<AuthGate> self(this);
    std::optional<bool> answer;
    QString failure;
    try {
        answer = co_await m_consent.hasConsented(userId);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // The gate may be destroyed during the wait, so `self` is tested before any member is touched.
    if (!self || read != self->m_latestRead)
        co_return;
    // A failed read stores no answer, so even a user on Vpn goes back to ConsentLoading until a
    // later read succeeds.
    m_answer = answer;
    if (answer) {
        resetFailedReads();
    } else {
        ++m_failedReads;
        qCWarning(lcAuth).noquote() << "Cannot read the consent flag (" << m_failedReads
                                    << "in a row):" << failure;
        // With the default delay, the first failure waits 1000 << 0 = 1000 ms and the second 1000
        // << 1 = 2000 ms; the third starts no timer and sets the error.
        if (m_failedReads < kFailedReadsBeforeError)
            m_retryTimer.start(m_retryDelay << (m_failedReads - 1));
        else
            setConsentReadError(QStringLiteral("Impossible de lire votre accord sur l’utilisation des données."));
    }
    choose();
}

void AuthGate::retryConsentRead()
{
    resetFailedReads();
    redraw();
}

void AuthGate::resetFailedReads()
{
    m_failedReads = 0;
    m_retryTimer.stop();
    setConsentReadError(QString());
}

void AuthGate::setConsentReadError(const QString &text)
{
    if (m_consentReadError == text)
        return;
    m_consentReadError = text;
    Q_EMIT consentReadErrorChanged();
}

void AuthGate::choose()
{
    if (!m_answer)
        setScreen(ConsentLoading);
    else
        setScreen(*m_answer ? Vpn : Consent);
}

void AuthGate::setScreen(Screen screen)
{
    if (m_screen == screen)
        return;
    m_screen = screen;
    Q_EMIT screenChanged();
}

void AuthGate::setSession(const std::optional<AuthSession> &session)
{
    if (m_session == session)
        return;
    m_session = session;
    Q_EMIT sessionChanged();
}

} // namespace merlon
