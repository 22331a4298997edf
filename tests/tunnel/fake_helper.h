// A stand-in for merlon-tunneld in the fault tests: a local server in the test process speaking
// the helper's line protocol (one JSON object per line; replies {"id","ok",...}, events
// {"event":"stage","stage":code}). It can refuse clients, stay silent, answer errors, send
// events before a reply, and die in the middle of a request.
#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>

#include <optional>

namespace merlon::test {

class FakeHelper : public QObject {
    Q_OBJECT
public:
    FakeHelper() { QObject::connect(&m_server, &QLocalServer::newConnection, this, &FakeHelper::onNewConnection); }
    ~FakeHelper() override { die(); }

    QString path() const { return m_dir.filePath(QStringLiteral("tunneld.sock")); }
    bool listen() { return m_server.listen(path()); }

    // Every request received, over all connections.
    QList<QJsonObject> requests;
    QStringList ops() const
    {
        QStringList out;
        for (const QJsonObject &r : requests)
            out << r.value(QLatin1String("op")).toString();
        return out;
    }
    int connections = 0;

    std::optional<QString> refusal;         // refuse every client with this error line, then close
    bool silent = false;                    // read requests, answer nothing
    QString dieOn;                          // an op that makes the helper die instead of answering
    QByteArray garbage;                     // when set, sent instead of every answer
    QHash<QString, QString> errors;         // op -> error text of its reply
    QHash<QString, QStringList> eventsBefore; // op -> stage events sent just before its reply
    std::optional<QString> stage;           // answer of the stage query
    std::optional<QString> blocked;         // the stage reply's "blocked" reason, when set
    QJsonObject stateFields;                // more fields of the stage reply (the tunnel's state)

    // The marker the helper leaves beside its socket.
    QString markerPath() const { return m_dir.filePath(QStringLiteral("state.json")); }
    void writeMarker(const QByteArray &bytes) const
    {
        QFile file(markerPath());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }

    // Any event, to every subscriber.
    void sendEvent(const QJsonObject &event)
    {
        for (QLocalSocket *s : std::as_const(m_subscribers))
            if (s)
                send(s, event);
    }

    void sendStage(const QString &code)
    {
        for (QLocalSocket *s : std::as_const(m_subscribers))
            if (s)
                send(s, QJsonObject{{QStringLiteral("event"), QStringLiteral("stage")}, {QStringLiteral("stage"), code}});
    }

    // The helper process goes away: every connection closes and nobody listens any more.
    void die()
    {
        m_server.close();
        for (const QPointer<QLocalSocket> &s : std::as_const(m_clients))
            if (s)
                s->abort();
        m_clients.clear();
        m_subscribers.clear();
    }

private:
    void send(QLocalSocket *s, const QJsonObject &message)
    {
        s->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
        s->flush();
    }

    void onNewConnection()
    {
        while (QLocalSocket *s = m_server.nextPendingConnection()) {
            ++connections;
            m_clients << s;
            if (refusal) {
                send(s, QJsonObject{{QStringLiteral("id"), QJsonValue::Null}, {QStringLiteral("ok"), false},
                                    {QStringLiteral("error"), *refusal}});
                s->disconnectFromServer();
                continue;
            }
            QObject::connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadyRead(s); });
        }
    }

    void onReadyRead(QLocalSocket *s)
    {
        while (s->canReadLine()) {
            const QJsonObject request = QJsonDocument::fromJson(s->readLine()).object();
            requests << request;
            if (silent)
                continue;
            if (!garbage.isEmpty()) {
                s->write(garbage);
                s->flush();
                continue;
            }
            const QString op = request.value(QLatin1String("op")).toString();
            if (op == dieOn) {
                die();
                return;
            }
            for (const QString &code : eventsBefore.value(op))
                sendStage(code);
            QJsonObject reply{{QStringLiteral("id"), request.value(QLatin1String("id"))}};
            if (errors.contains(op)) {
                reply.insert(QStringLiteral("ok"), false);
                reply.insert(QStringLiteral("error"), errors.value(op));
            } else {
                reply.insert(QStringLiteral("ok"), true);
                if (op == QLatin1String("subscribe"))
                    m_subscribers << s;
                if (op == QLatin1String("hello"))
                    reply.insert(QStringLiteral("version"), 1);
                if (op == QLatin1String("stage")) {
                    reply.insert(QStringLiteral("stage"), stage ? QJsonValue(*stage) : QJsonValue(QJsonValue::Null));
                    if (blocked)
                        reply.insert(QStringLiteral("blocked"), *blocked);
                    for (auto it = stateFields.begin(); it != stateFields.end(); ++it)
                        reply.insert(it.key(), it.value());
                }
            }
            send(s, reply);
        }
    }

    QTemporaryDir m_dir;
    QLocalServer m_server;
    QList<QPointer<QLocalSocket>> m_clients;
    QList<QPointer<QLocalSocket>> m_subscribers;
};

} // namespace merlon::test
