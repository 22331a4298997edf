/*
 * Keeps the last successful connection in one small JSON file. Reading is forgiving and writing is
 * strict: lastConnection turns each failure into "none", while setLastConnection throws with a
 * message for the user. The two share only the path and the JSON key names, which must stay the
 * same on both sides.
 */
#include "cli_state.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace merlon::cli {

CliState::CliState(QString path) : m_path(std::move(path)) {}

QString CliState::defaultPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("state.json"));
}

std::optional<LastConnection> CliState::lastConnection() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reads at most 65536 bytes; a longer file is cut off there. Text that does not parse gives an
    // empty object, hence empty fields, and is turned away by the check at the end.
    const QJsonObject root = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    const QJsonObject last = root.value(QStringLiteral("last_connection")).toObject();
    LastConnection connection;
    connection.userId = last.value(QStringLiteral("user_id")).toString();
    connection.deviceName = last.value(QStringLiteral("device_name")).toString();
    connection.assignedIp = last.value(QStringLiteral("assigned_ip")).toString();
    // Keeps "no IPv6 address" distinct from an empty one; the writer leaves the key out when there
    // is none.
    if (last.value(QStringLiteral("assigned_ipv6")).isString())
        connection.assignedIpv6 = last.value(QStringLiteral("assigned_ipv6")).toString();
    connection.connectedAt = last.value(QStringLiteral("connected_at")).toString();
    // Only the account and the IPv4 address are required; the device name and the time may come
    // back empty.
    if (connection.userId.isEmpty() || connection.assignedIp.isEmpty())
        return std::nullopt;
    return connection;
}

// Replaces the whole file, so any other key in it is lost.
void CliState::setLastConnection(const LastConnection &connection) const
{
    QJsonObject last{{QStringLiteral("user_id"), connection.userId},
                     {QStringLiteral("device_name"), connection.deviceName},
                     {QStringLiteral("assigned_ip"), connection.assignedIp},
                     {QStringLiteral("connected_at"), connection.connectedAt}};
    if (connection.assignedIpv6)
        last.insert(QStringLiteral("assigned_ipv6"), *connection.assignedIpv6);
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("last_connection"), last}}).toJson(QJsonDocument::Indented);

    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder))
        throw MerlonError(QStringLiteral("Impossible de créer le dossier %1").arg(folder));
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        throw MerlonError(QStringLiteral("Impossible d'écrire %1\u00a0: %2").arg(m_path, file.errorString()));
    // Set before the content is written, so the data is not first stored under wider permissions.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(bytes);
    // commit also fails when the write before it failed, which is why that result is not tested;
    // the previous file then stays in place.
    if (!file.commit())
        throw MerlonError(QStringLiteral("Impossible d'écrire %1\u00a0: %2").arg(m_path, file.errorString()));
}

} // namespace merlon::cli
