// Starts the real dev backend (auth + provisioning) on a free 127.0.0.1 port with a private
// data folder, and ends it by its PID when the fixture goes away.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace merlon::test {

class DevBackend {
public:
    struct Options {
        int accessTokenTtlSeconds = 3600;
        QStringList extraArgs;
    };

    DevBackend();
    explicit DevBackend(Options options);
    ~DevBackend();

    // Starts the server; false (with error()) when it did not come up.
    bool start();
    void stop();
    // Stops and starts again on the same port and data folder.
    bool restart();

    QUrl baseUrl() const;
    int port() const { return m_port; }
    // The server's PID while it runs, else 0 (for runners that must end it if the test dies).
    qint64 processId() const { return m_process ? m_process->processId() : 0; }
    QString anonKey() const { return QStringLiteral("merlon-test-anon-key"); }
    QString adminToken() const { return QStringLiteral("merlon-test-admin-token"); }
    QString dataDir() const { return m_dataDir.path(); }
    QString error() const { return m_error; }

    static QString demoEmail() { return QStringLiteral("demo@merlon.test"); }
    static QString demoPassword() { return QStringLiteral("merlon-demo-2026"); }
    static QString otherEmail() { return QStringLiteral("other@merlon.test"); }
    static QString otherPassword() { return QStringLiteral("merlon-other-2026"); }

    // POSTs JSON to an admin endpoint (/_dev/...); gives the answer body.
    QByteArray admin(const QString &path, const QByteArray &json = "{}");

private:
    Options m_options;
    QTemporaryDir m_dataDir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QString m_error;
};

} // namespace merlon::test
