/*
 * Gathers bytes per connection until a request is whole, then appends it to `requests` and signals
 * it. Answering is a separate step that finds the socket by the request's index there, so a test
 * can leave requests waiting and answer them in another order.
 */
#include "fake_http_server.h"

#include <memory>

namespace merlon::test {

FakeHttpServer::FakeHttpServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            // One request may arrive over several readyRead signals, so each connection keeps its
            // own buffer between them.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                *buffer += socket->readAll();
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = buffer->left(end);
                // Stays 0 without a Content-Length header: the request is then whole at its blank
                // line.
                qsizetype length = 0;
                for (const QByteArray &line : head.split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                // The 4 is the blank line's "\r\n\r\n": a 100-byte head announcing 20 bytes of
                // body waits for 124.
                if (buffer->size() < end + 4 + length)
                    return;
                requests.append({head, buffer->mid(end + 4, length), socket});
                buffer->clear();
                if (answerAtOnce)
                    answer(int(requests.size()) - 1, status, body);
                Q_EMIT received();
            });
        }
    });
}

void FakeHttpServer::answerRaw(int index, const QByteArray &response)
{
    QTcpSocket *socket = requests[index].socket;
    socket->write(response);
    socket->flush();
    // Closes only once the bytes still queued have been written.
    socket->disconnectFromHost();
}

void FakeHttpServer::answer(int index, int status, const QByteArray &json)
{
    answerRaw(index, "HTTP/1.1 " + QByteArray::number(status) +
                         " X\r\nContent-Type: application/json\r\nContent-Length: " +
                         QByteArray::number(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
}

} // namespace merlon::test
