#include "secret_service_lookup.h"

#include "deferred.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMap>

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

// One method call, awaited; an error reply comes back as the reply.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message)
{
    Deferred<QDBusMessage> done;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallTimeoutMs));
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
    // Without a service on the bus, QtKeychain may still have one started (D-Bus activation).
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    hasOwner << kService;
    const QDBusMessage owned = co_await call(bus, hasOwner);
    if (!answered(owned, 1) || !owned.arguments().at(0).toBool())
        co_return undecided;

    // Attributes as QtKeychain's libsecret schema writes them (libsecret adds the schema name).
    const Attributes attributes{{QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")},
                                {QStringLiteral("user"), key},
                                {QStringLiteral("server"), service}};
    QDBusMessage search = method(kServicePath, kServiceInterface, QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = co_await call(bus, search);
    if (!answered(found, 2))
        co_return undecided;
    const QList<QDBusObjectPath> unlocked = paths(found.arguments().at(0));
    const QList<QDBusObjectPath> locked = paths(found.arguments().at(1));
    if (!locked.isEmpty())
        co_return undecided; // unlocking asks the user: QtKeychain's part
    if (unlocked.isEmpty())
        co_return SecretServiceLookup{SecretServiceLookup::Outcome::absent, {}};
    const QString item = unlocked.first().path();

    // QtKeychain marks binary entries "base64"; only text is read here.
    QDBusMessage property = QDBusMessage::createMethodCall(
        kService, item, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    property << kItemInterface << QStringLiteral("Attributes");
    const QDBusMessage described = co_await call(bus, property);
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

    // A "plain" session: the secret crosses the private session bus as it is, as with libsecret
    // when no encryption is negotiated.
    QDBusMessage open = method(kServicePath, kServiceInterface, QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = co_await call(bus, open);
    if (!answered(opened, 2))
        co_return undecided;
    const QDBusObjectPath session = opened.arguments().at(1).value<QDBusObjectPath>();
    QDBusMessage get = method(item, kItemInterface, QStringLiteral("GetSecret"));
    get << QVariant::fromValue(session);
    const QDBusMessage secretReply = co_await call(bus, get);
    bus.asyncCall(method(session.path(), kSessionInterface, QStringLiteral("Close")));
    if (!answered(secretReply, 1) || !secretReply.arguments().at(0).canConvert<QDBusArgument>())
        co_return undecided;
    Secret secret;
    secretReply.arguments().at(0).value<QDBusArgument>() >> secret;
    co_return SecretServiceLookup{SecretServiceLookup::Outcome::found,
                                  QString::fromUtf8(secret.value)};
}

} // namespace merlon
