#include "secret_service_lookup.h"

#include "deferred.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QScopeGuard>

namespace merlon {

// The secret as the Secret Service hands it: (session, parameters, value, content type).
struct SecretServiceSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

static const QDBusArgument &operator>>(const QDBusArgument &argument, SecretServiceSecret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

static QDBusArgument &operator<<(QDBusArgument &argument, const SecretServiceSecret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

} // namespace merlon

Q_DECLARE_METATYPE(merlon::SecretServiceSecret)

namespace merlon {

namespace {

using Secret = SecretServiceSecret;

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
// A service that answers at all answers at once; a hung one must not hold start-up for long,
// since QtKeychain will be asked after it.
constexpr int kCallTimeoutMs = 10000;

using Attributes = QMap<QString, QString>;

// Sends `message` at once. It never starts the service: without one on the bus, QtKeychain
// decides, and may have it started (D-Bus activation).
QDBusPendingCall send(QDBusConnection &bus, QDBusMessage message)
{
    message.setAutoStartService(false);
    return bus.asyncCall(message, kCallTimeoutMs);
}

// The reply to a call already sent; an error reply comes back as the reply.
QCoro::Task<QDBusMessage> replyTo(QDBusPendingCall pending)
{
    Deferred<QDBusMessage> done;
    auto *watcher = new QDBusPendingCallWatcher(pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done](QDBusPendingCallWatcher *finished) mutable {
                         finished->deleteLater();
                         done.resolve(finished->reply());
                     });
    co_return co_await done;
}

QDBusMessage method(const QString &path, const QString &interface, const QString &name)
{
    return QDBusMessage::createMethodCall(kService, path, interface, name);
}

bool answered(const QDBusMessage &reply, int arguments)
{
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= arguments;
}

QList<QDBusObjectPath> paths(const QVariant &value)
{
    QList<QDBusObjectPath> out;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> out;
    return out;
}

} // namespace

bool keychainUsesSecretService()
{
    // QtKeychain keeps entries in KWallet on KDE Plasma sessions: there, only it knows where.
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const QString session = qEnvironmentVariable("DESKTOP_SESSION");
    return !desktop.contains(QLatin1String("KDE"), Qt::CaseInsensitive) &&
           !session.contains(QLatin1String("kde"), Qt::CaseInsensitive) &&
           !session.contains(QLatin1String("plasma"), Qt::CaseInsensitive) &&
           qEnvironmentVariableIsEmpty("KDE_FULL_SESSION");
}

QCoro::Task<SecretServiceLookup> lookupKeychainText(QDBusConnection bus, QString service,
                                                    QString key)
{
    static const int registered = [] {
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<Attributes>();
        return 0;
    }();
    Q_UNUSED(registered);
    SecretServiceLookup undecided;
    if (!bus.isConnected())
        co_return undecided;
    // The lookup lies on the start-up's path (the kept session, then the consent): calls that do
    // not need each other's answers go out together, two round trips to the service in all.
    // Attributes as QtKeychain's libsecret schema writes them (libsecret adds the schema name).
    const Attributes attributes{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                                {QStringLiteral("user"), key},
                                {QStringLiteral("server"), service}};
    QDBusMessage search = method(kServicePath, kServiceInterface, QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    // A "plain" session: the secret crosses the private session bus as it is, as with libsecret
    // when no encryption is negotiated.
    QDBusMessage open = method(kServicePath, kServiceInterface, QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusPendingCall searching = send(bus, search);
    const QDBusPendingCall opening = send(bus, open);
    const QDBusMessage found = co_await replyTo(searching);
    const QDBusMessage opened = co_await replyTo(opening);
    const QString session = answered(opened, 2) ? opened.arguments().at(1).value<QDBusObjectPath>().path() : QString();
    const auto closeSession = qScopeGuard([&bus, session] {
        if (!session.isEmpty())
            send(bus, method(session, kSessionInterface, QStringLiteral("Close")));
    });

    if (!answered(found, 2))
        co_return undecided;
    const QList<QDBusObjectPath> unlocked = paths(found.arguments().at(0));
    const QList<QDBusObjectPath> locked = paths(found.arguments().at(1));
    if (!locked.isEmpty())
        co_return undecided; // unlocking asks the user: QtKeychain's part
    if (unlocked.isEmpty())
        co_return SecretServiceLookup{SecretServiceLookup::Outcome::absent, {}};
    if (session.isEmpty())
        co_return undecided;
    const QString item = unlocked.first().path();

    // The secret is fetched beside the item's attributes and used only if they say text:
    // QtKeychain marks binary entries "base64".
    QDBusMessage property = QDBusMessage::createMethodCall(
        kService, item, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    property << kItemInterface << QStringLiteral("Attributes");
    QDBusMessage get = method(item, kItemInterface, QStringLiteral("GetSecret"));
    get << QVariant::fromValue(QDBusObjectPath(session));
    const QDBusPendingCall describing = send(bus, property);
    const QDBusPendingCall getting = send(bus, get);
    const QDBusMessage described = co_await replyTo(describing);
    const QDBusMessage secretReply = co_await replyTo(getting);
    if (!answered(described, 1))
        co_return undecided;
    Attributes stored;
    const QVariant storedValue = described.arguments().at(0).value<QDBusVariant>().variant();
    if (!storedValue.canConvert<QDBusArgument>())
        co_return undecided;
    storedValue.value<QDBusArgument>() >> stored;
    if (stored.value(QStringLiteral("type"), QStringLiteral("plaintext")) !=
        QLatin1String("plaintext"))
        co_return undecided;
    if (!answered(secretReply, 1) || !secretReply.arguments().at(0).canConvert<QDBusArgument>())
        co_return undecided;
    Secret secret;
    secretReply.arguments().at(0).value<QDBusArgument>() >> secret;
    co_return SecretServiceLookup{SecretServiceLookup::Outcome::found,
                                  QString::fromUtf8(secret.value)};
}

} // namespace merlon
