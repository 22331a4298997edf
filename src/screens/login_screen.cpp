/*
 * Holds the login form's state and runs one sign-in at a time. signIn() starts signInAsync()
 * without waiting; that coroutine checks the fields, then the notice, then sets busy, awaits the
 * client and turns a failure into the message. A text left through setNextMessage() waits in a
 * process-wide slot until a screen is constructed.
 */
#include "login_screen.h"

#include "async.h"
#include "auth_client.h"
#include "errors.h"

#include <utility>

namespace merlon {

namespace {
std::optional<QString> &nextMessage()
{
    static std::optional<QString> message;
    return message;
}
} // namespace

void LoginScreen::setNextMessage(std::optional<QString> message)
{
    nextMessage() = std::move(message);
}

// std::exchange empties the slot while taking the text, so only one screen shows it.
LoginScreen::LoginScreen(QObject *parent)
    : QObject(parent), m_message(std::exchange(nextMessage(), std::nullopt))
{
}

LoginScreen::LoginScreen(AuthClient *client, QObject *parent)
    : QObject(parent), m_client(client), m_useDefaultClient(false),
      m_message(std::exchange(nextMessage(), std::nullopt))
{
}

void LoginScreen::setEmail(const QString &email)
{
    if (m_email == email)
        return;
    m_email = email;
    Q_EMIT emailChanged();
}

void LoginScreen::setPassword(const QString &password)
{
    if (m_password == password)
        return;
    m_password = password;
    Q_EMIT passwordChanged();
}

void LoginScreen::setNoticeConfirmed(bool confirmed)
{
    if (m_busy || m_noticeConfirmed == confirmed) {
        // Tell a view that toggled its box anyway to show the kept value again.
        Q_EMIT noticeConfirmedChanged();
        return;
    }
    m_noticeConfirmed = confirmed;
    Q_EMIT noticeConfirmedChanged();
    Q_EMIT canSubmitChanged();
}

void LoginScreen::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
    // canSubmit is computed from m_busy, so its bindings need their own signal.
    Q_EMIT canSubmitChanged();
}

void LoginScreen::setMessage(std::optional<QString> message)
{
    if (m_message == message)
        return;
    m_message = std::move(message);
    Q_EMIT messageChanged();
}

void LoginScreen::signIn() { spawn(signInAsync()); }

QCoro::Task<void> LoginScreen::signInAsync()
{
    if (m_busy)
        co_return;

    // Local copies keep the submitted values steady, since both fields can still be edited while
    // busy.
    const QString email = m_email.trimmed();
    const QString password = m_password;
    const QString emailError = email.isEmpty() ? emailRequired : QString();
    const QString passwordError = password.isEmpty() ? passwordRequired : QString();
    // Also true when an earlier error has gone, so corrected fields lose their old text.
    if (emailError != m_emailError || passwordError != m_passwordError) {
        m_emailError = emailError;
        m_passwordError = passwordError;
        Q_EMIT fieldErrorsChanged();
    }
    if (!emailError.isEmpty() || !passwordError.isEmpty())
        co_return;

    if (!m_noticeConfirmed) {
        setMessage(confirmNotice);
        co_return;
    }

    // Set before the first suspension, so a second call during the wait returns at the busy check.
    setBusy(true);
    setMessage(std::nullopt);

    QPointer<LoginScreen> self(this);
    std::optional<QString> failure;
    try {
        AuthClient *client = m_useDefaultClient ? AuthClient::instance() : m_client.data();
        // Thrown inside the try, so a missing client ends as genericFailure and busy is still
        // cleared below.
        if (!client)
            throw std::runtime_error("The authentication client is not available");
        co_await client->signInWithPassword(email, password);
    } catch (const AuthException &e) {
        failure = e.message();
    } catch (...) {
        failure = genericFailure;
    }
    // The screen can be destroyed during the wait, for instance when a successful sign-in replaces
    // it.
    if (!self)
        co_return;
    // The message is set before busy clears, so the form is enabled again with its error already
    // in place.
    if (failure)
        setMessage(failure);
    setBusy(false);
}

} // namespace merlon
