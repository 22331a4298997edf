// What the CLI remembers between runs: the outcome of the last successful connection. It holds
// no secret (addresses, device name, account id, time), and lives in one JSON file under
// QStandardPaths::AppLocalDataLocation, written atomically with mode 0600.
//
// The address belongs to the account that connected: `status` shows it only while the same
// account is signed in.
#pragma once

#include <QString>

#include <optional>

namespace merlon::cli {

struct LastConnection {
    QString userId;
    QString deviceName;
    QString assignedIp;
    std::optional<QString> assignedIpv6;
    QString connectedAt; // ISO 8601, UTC
};

class CliState {
public:
    // `path` defaults to <AppLocalDataLocation>/state.json.
    explicit CliState(QString path = defaultPath());
    [[nodiscard]] static QString defaultPath();
    [[nodiscard]] const QString &path() const { return m_path; }

    // std::nullopt when the file is missing or unreadable (a damaged file counts as none).
    [[nodiscard]] std::optional<LastConnection> lastConnection() const;
    // Throws MerlonError with the reason when the file cannot be written.
    void setLastConnection(const LastConnection &connection) const;

private:
    QString m_path;
};

} // namespace merlon::cli
