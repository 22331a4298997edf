// The login screen's state and its one action, signIn.
//
// The field checks run only in signIn: "Email requis" when the e-mail is empty after trimming,
// "Mot de passe requis" when the password is empty (blanks pass); they stay until the next
// signIn checks again. With both fields filled but the notice not confirmed, signIn sets the
// confirmation message and sends nothing. Otherwise it sets busy, clears the message and signs
// in with the trimmed e-mail and the password exactly as typed; an authentication error shows
// its own text, any other failure "Connexion impossible pour le moment.". Busy is cleared at
// the end if the screen still exists. A signIn while busy does nothing, and the notice box
// cannot change while busy. On success the gate replaces the screen.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include <optional>

namespace merlon {

class AuthClient;

class LoginScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool noticeConfirmed READ noticeConfirmed WRITE setNoticeConfirmed NOTIFY noticeConfirmedChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(QString emailError READ emailError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY fieldErrorsChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY canSubmitChanged)
public:
    // Signs in through `client`, by default the process-wide client.
    explicit LoginScreen(QObject *parent = nullptr);
    explicit LoginScreen(AuthClient *client, QObject *parent = nullptr);

    // A message for the next login screen made in this process, which shows it in its message
    // line (the sign-out says there what it left running). nullopt withdraws one not yet shown.
    static void setNextMessage(std::optional<QString> message);

    static inline const QString emailRequired = QStringLiteral("Email requis");
    static inline const QString passwordRequired = QStringLiteral("Mot de passe requis");
    static inline const QString confirmNotice = QStringLiteral(
        "Confirmez l\u2019information sur l\u2019utilisation des donn\u00e9es avant de vous connecter.");
    static inline const QString genericFailure = QStringLiteral("Connexion impossible pour le moment.");

    [[nodiscard]] QString email() const { return m_email; }
    void setEmail(const QString &email);
    [[nodiscard]] QString password() const { return m_password; }
    void setPassword(const QString &password);
    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] bool noticeConfirmed() const { return m_noticeConfirmed; }
    // Ignored while busy.
    void setNoticeConfirmed(bool confirmed);
    [[nodiscard]] QString message() const { return m_message.value_or(QString()); }
    [[nodiscard]] bool hasMessage() const { return m_message.has_value(); }
    [[nodiscard]] QString emailError() const { return m_emailError; }
    [[nodiscard]] QString passwordError() const { return m_passwordError; }
    // The button's enabled state: not busy and the notice confirmed.
    [[nodiscard]] bool canSubmit() const { return !m_busy && m_noticeConfirmed; }

    // Starts signIn without waiting (the button and the Enter key).
    Q_INVOKABLE void signIn();
    // The same, for callers that wait for the outcome.
    QCoro::Task<void> signInAsync();

Q_SIGNALS:
    void emailChanged();
    void passwordChanged();
    void busyChanged();
    void noticeConfirmedChanged();
    void messageChanged();
    void fieldErrorsChanged();
    void canSubmitChanged();

private:
    void setBusy(bool busy);
    void setMessage(std::optional<QString> message);

    QPointer<AuthClient> m_client;
    bool m_useDefaultClient = true;
    QString m_email;
    QString m_password;
    bool m_busy = false;
    bool m_noticeConfirmed = false;
    std::optional<QString> m_message;
    QString m_emailError;
    QString m_passwordError;
};

} // namespace merlon
