/*
 * Runs the Python dev backend as a child process and posts admin requests to it over HTTP. start()
 * reads the child's standard output until a READY line names the port and keeps that in m_port,
 * from which baseUrl() and admin() build their addresses, so both need a successful start() first.
 * stop() drops the process but leaves m_port and the data folder alone, which lets restart() come
 * back at the same address with the same data.
 */
#include "devbackend_fixture.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>

namespace merlon::test {

DevBackend::DevBackend() : DevBackend(Options{}) {}
DevBackend::DevBackend(Options options) : m_options(std::move(options)) {}
DevBackend::~DevBackend() { stop(); }

bool DevBackend::start()
{
    m_process = std::make_unique<QProcess>();
    // Only standard error passes through to the test's own; standard output stays captured, since
    // the READY line is read from it.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // m_port is 0 on a first start and the port last reported on later ones.
    QStringList args{QStringLiteral(MERLON_SOURCE_DIR "/devbackend/merlon_devbackend.py"),
                     QStringLiteral("--port"), QString::number(m_port),
                     QStringLiteral("--anon-key"), anonKey(),
                     QStringLiteral("--admin-token"), adminToken(),
                     QStringLiteral("--seed"), QStringLiteral(MERLON_SOURCE_DIR "/devbackend/seed_users.json"),
                     QStringLiteral("--data-dir"), m_dataDir.path(),
                     QStringLiteral("--access-token-ttl"), QString::number(m_options.accessTokenTtlSeconds),
                     QStringLiteral("--wg-server-public-key"), QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="),
                     QStringLiteral("--wg-endpoint-host"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("--wg-port"), QStringLiteral("51820")};
    args += m_options.extraArgs;
    m_process->start(QStringLiteral(MERLON_PYTHON), args);
    if (!m_process->waitForStarted(5000)) {
        m_error = m_process->errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray out;
    static const QRegularExpression ready(QStringLiteral("READY port=(\\d+)"));
    while (clock.elapsed() < 15000) {
        // Waiting in slices of 200 ms lets a child that exits early be noticed at once, not after
        // the full 15 seconds.
        if (!m_process->waitForReadyRead(200)) {
            if (m_process->state() != QProcess::Running) {
                m_error = QStringLiteral("dev backend exited");
                return false;
            }
            continue;
        }
        out += m_process->readAllStandardOutput();
        const auto match = ready.match(QString::fromUtf8(out));
        if (match.hasMatch()) {
            m_port = match.captured(1).toInt();
            return true;
        }
    }
    m_error = QStringLiteral("dev backend did not become ready");
    stop();
    return false;
}

void DevBackend::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // Taken before the waits, because processId() gives 0 once the process has ended.
        const qint64 pid = m_process->processId();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        if (!m_process->waitForFinished(3000) && pid > 0) {
            ::kill(pid_t(pid), SIGKILL);
            // SIGKILL follows only after 3 seconds without an exit; this second wait collects the
            // child before its QProcess is destroyed.
            m_process->waitForFinished(3000);
        }
    }
    m_process.reset();
}

bool DevBackend::restart()
{
    stop();
    return start();
}

QUrl DevBackend::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

// Blocks in a local event loop until the reply finishes. An HTTP error is not reported apart: the
// caller gets whatever body came, perhaps an empty one.
QByteArray DevBackend::admin(const QString &path, const QByteArray &json)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(baseUrl().resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("apikey", anonKey().toUtf8());
    request.setRawHeader("x-dev-admin", adminToken().toUtf8());
    QNetworkReply *reply = nam.post(request, json);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

} // namespace merlon::test
