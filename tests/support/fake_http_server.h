// The tests' one hand-rolled HTTP server on 127.0.0.1, for the faults the dev backend does not
// play: it keeps every request it receives (head, body, socket) and answers each when the test
// says so, with a JSON status and body or with raw bytes; or, with answerAtOnce, answers every
// request at once with `status` and `body`. Each answer closes its connection.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace merlon::test {

class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray head;
        QByteArray body;
        QTcpSocket *socket = nullptr;
    };
    QList<Request> requests;

    // Answers every request as it comes, with these.
    bool answerAtOnce = false;
    int status = 200;
    QByteArray body;

    FakeHttpServer();

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    [[nodiscard]] QUrl url() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
    }

    // Writes `response` (status line, headers and body) as it stands, then closes.
    void answerRaw(int index, const QByteArray &response);
    // A JSON answer with this status.
    void answer(int index, int status, const QByteArray &json);

Q_SIGNALS:
    // A whole request (head and the body its Content-Length announces) has arrived.
    void received();

private:
    QTcpServer m_server;
};

} // namespace merlon::test
