// MerlonApi::createDevice against a scripted HTTP server on 127.0.0.1: the request as sent,
// every outcome of the exchange, and the connection failures and time-outs.
#include "wait.h"
#include "merlon_api.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace merlon;
using namespace std::chrono_literals;

namespace {

// Two rows of answers_data edit this text, one by replacing 51820 and one by inserting after the
// first character, so the number must appear once and the opening brace must stay first. answers()
// checks the address and the port given here.
const QByteArray kValidAnswer =
    "{\"config\":null,\"device\":{\"id\":3,\"device_id\":\"d\",\"name\":\"Merlon macOS\",\"public_key\":\"pk\","
    "\"assigned_ip\":\"10.8.0.2\",\"assigned_ipv6\":null,\"server\":{\"id\":1,\"name\":\"n\",\"country\":\"FR\","
    "\"hostname\":\"h\",\"public_ip\":\"192.0.2.1\",\"wg_public_key\":\"spk\",\"wg_port\":51820}}}";

// One scripted exchange per connection.
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        Answer,            // reply with `response`, then close
        Silent,            // read the request, never answer
        DripThenStall,     // `response` piece by piece, then nothing more, connection kept open
        Drip,              // `response` piece by piece, then close
        CloseAfterRequest, // read the request, close without answering
        AnswerAtOnce,      // reply with `response` to the first bytes received, then close
    };

    explicit ScriptedServer(Mode mode = Mode::Answer, QByteArray response = {})
        : m_mode(mode), m_response(std::move(response))
    {
        connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::accept);
        // Port 0 lets the system pick a free port, which url() reads back; tests running side by
        // side do not collide. On failure QVERIFY leaves the constructor and records the failure.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
    }

    // The server speaks plain HTTP whatever the scheme: asking for "https" is how a test provokes
    // a failed TLS handshake.
    QUrl url(const QString &scheme = QStringLiteral("http")) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(m_server.serverPort()));
    }

    QByteArray request;     // the whole request as received
    // Both values are read once the request has arrived, so a test can set them after
    // construction. The size must be above zero, or the offset in respond() would not advance and
    // the timer would not stop.
    int pieceSize = 8;
    std::chrono::milliseconds pieceInterval = 20ms;

private:
    void accept()
    {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            // A request can arrive in several parts: each signal appends its bytes, and the reply
            // waits until complete() accepts the whole. The "answered" property belongs to the
            // socket and keeps it to one reply if more bytes follow.
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                request += socket->readAll();
                // This mode cannot wait for complete(): the opening bytes of a TLS handshake are
                // not an HTTP head, so the blank line would not come.
                if (m_mode == Mode::AnswerAtOnce && !socket->property("answered").toBool()) {
                    socket->setProperty("answered", true);
                    socket->write(m_response);
                    socket->disconnectFromHost();
                    return;
                }
                if (!complete(request) || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                respond(socket);
            });
        }
    }

    // Whole means the head, its blank line and as many body bytes as the head declares. With the
    // blank line at index 100 and a declared length of 16, that is 100 + 4 + 16 = 120 bytes. With
    // no Content-Length the head alone is enough.
    static bool complete(const QByteArray &r)
    {
        const qsizetype end = r.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        qsizetype length = 0;
        // Splitting on '\n' leaves a '\r' at the end of a line, which trimmed() removes before the
        // number is read. The field name and its colon take 15 characters.
        for (const QByteArray &line : r.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        return r.size() >= end + 4 + length;
    }

    void respond(QTcpSocket *socket)
    {
        switch (m_mode) {
        case Mode::Answer:
        // AnswerAtOnce is answered in accept() and does not get this far; it is listed so that the
        // switch covers the whole enum.
        case Mode::AnswerAtOnce:
            socket->write(m_response);
            // Closes only after the pending bytes have been written, unlike the abort() below,
            // which drops the connection immediately.
            socket->disconnectFromHost();
            break;
        case Mode::Silent:
            break;
        case Mode::CloseAfterRequest:
            socket->abort();
            break;
        case Mode::Drip:
        case Mode::DripThenStall: {
            // Child of the socket, so the dripping ends with the connection.
            auto *timer = new QTimer(socket);
            // The offset has to outlive this call and keep its value from one tick to the next, so
            // the lambda holds a shared pointer to it.
            auto offset = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, socket, [this, socket, timer, offset] {
                // mid() shortens the last piece: 20 bytes in pieces of 8 go out as 8, 8 and 4, and
                // the offset then stands at 24, which ends the timer.
                socket->write(m_response.mid(*offset, pieceSize));
                *offset += pieceSize;
                if (*offset >= m_response.size()) {
                    timer->stop();
                    // In the other mode the connection stays open and quiet, so the client has
                    // only its receive time-out to end the wait.
                    if (m_mode == Mode::Drip)
                        socket->disconnectFromHost();
                }
            });
            timer->start(pieceInterval);
            break;
        }
        }
    }

    QTcpServer m_server;
    Mode m_mode;
    QByteArray m_response;
};

// An empty content type leaves the header out altogether. Extra headers go in as they are and must
// bring their own line ends. The declared length is that of the given body, so a caller that chops
// the result gets an answer shorter than it announces.
QByteArray httpResponse(int status, const QByteArray &contentType, const QByteArray &body,
                        const QByteArray &extraHeaders = {})
{
    QByteArray r = "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\n";
    if (!contentType.isEmpty())
        r += "Content-Type: " + contentType + "\r\n";
    r += extraHeaders;
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

// The error text of createDevice, "<ok>" on success; `kind` says which error type came.
QString outcome(MerlonApi &api, QString *kind = nullptr, Provisioning *result = nullptr)
{
    // Only the two error types of the exchange are turned into text; another exception leaves the
    // function and fails the test. On success `kind` is left untouched, so a caller's empty string
    // stays empty.
    try {
        Provisioning p = merlon::test::waitFor(api.createDevice(QStringLiteral("token-123"), QStringLiteral("dev-1"),
                                                      QStringLiteral("Merlon macOS"), QStringLiteral("pub=")));
        if (result)
            *result = p;
        return QStringLiteral("<ok>");
    } catch (const MerlonApiException &e) {
        if (kind)
            *kind = QStringLiteral("api");
        return e.message();
    } catch (const ProvisioningFormatException &e) {
        if (kind)
            *kind = QStringLiteral("format");
        return e.message();
    }
}

// Connect first, then receive: long enough that tests about content do not run into a time-out,
// short enough that a stuck exchange ends with an error.
const MerlonApi::Timeouts kRelaxed{5000ms, 5000ms};

} // namespace

// Client and scripted server live in the same thread. The server's sockets make progress only
// while waitFor lets events run, so a server must outlive the wait of the request sent to it.
class TestMerlonApi : public QObject {
    Q_OBJECT
private slots:
    // The bodies are compared byte for byte, which also fixes the order of the members and the
    // absence of blanks between them.
    void requestAsSent_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("publicKey");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("all members") << "tok.en" << "0f8e1d2c-3b4a-4596-8877-665544332211" << "Merlon macOS"
                                     << "7J9c1Gg21W0VPdHKYPTio5yYHLwThZUbcO2tKkfgAG8="
                                     << QByteArray("{\"device_id\":\"0f8e1d2c-3b4a-4596-8877-665544332211\","
                                                   "\"name\":\"Merlon macOS\",\"public_key\":\"7J9c1Gg21W0VPdHKYPTio5yYHLwThZUbcO2tKkfgAG8=\"}");
        QTest::newRow("empty device id left out") << "t" << "" << "n" << "k" << QByteArray("{\"name\":\"n\",\"public_key\":\"k\"}");
        QTest::newRow("empty public key left out") << "t" << "d" << "n" << "" << QByteArray("{\"device_id\":\"d\",\"name\":\"n\"}");
        // The name is the one member sent even when empty; the device id and the public key are
        // dropped.
        QTest::newRow("empty name still sent, empty token") << "" << "" << "" << "" << QByteArray("{\"name\":\"\"}");
        // The quote, the backslash and the line break are escaped, while the accented letter and
        // the apostrophe travel as plain UTF-8 bytes.
        QTest::newRow("text escaped as JSON") << "t" << "a\"b\\" << "Réseau ’\n" << "k"
                                              << QByteArray("{\"device_id\":\"a\\\"b\\\\\",\"name\":\"R\xC3\xA9seau \xE2\x80\x99\\n\",\"public_key\":\"k\"}");
    }
    void requestAsSent()
    {
        QFETCH(QString, token);
        QFETCH(QString, deviceId);
        QFETCH(QString, name);
        QFETCH(QString, publicKey);
        QFETCH(QByteArray, body);
        ScriptedServer server(ScriptedServer::Mode::Answer, httpResponse(201, "application/json", kValidAnswer));
        MerlonApi api(server.url(), kRelaxed);
        (void)merlon::test::waitFor(api.createDevice(token, deviceId, name, publicKey));

        const qsizetype split = server.request.indexOf("\r\n\r\n");
        // The cut falls before the final "\r\n\r\n", so the lines keep their '\r' except for the
        // last one.
        const QList<QByteArray> head = server.request.left(split).split('\n');
        QCOMPARE(head.first().trimmed(), QByteArray("POST /devices HTTP/1.1"));
        QMap<QByteArray, QByteArray> headers;
        for (const QByteArray &line : head.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            // Chops the '\r' only where there is one. The next line then takes off a single
            // leading blank instead of trimming, so further blanks in a value would show in the
            // comparison.
            QByteArray value = line.mid(colon + 1).chopped(line.endsWith('\r') ? 1 : 0);
            headers.insert(line.left(colon).trimmed().toLower(), value.startsWith(' ') ? value.mid(1) : value);
        }
        QCOMPARE(headers.value("content-type"), QByteArray("application/json"));
        // A field's value is what stands between its surrounding blanks (HTTP): with an empty
        // token the field is "Bearer", whether the blank after it goes on the wire or not (Qt
        // 6.4 sends it, 6.8 drops it). The request is still sent: the service's refusal is what
        // the user then reads.
        QCOMPARE(headers.value("authorization").trimmed(), ("Bearer " + token.toUtf8()).trimmed());
        // Skips the four bytes of the blank line; what remains is the body exactly as received.
        QCOMPARE(server.request.mid(split + 4), body);
    }

    // A line break in the token would smuggle headers into the request: nothing is sent.
    void tokenWithLineBreakIsRefused()
    {
        // The server is ready to answer with success, so a request sent by mistake would both be
        // recorded and make the call return without an error.
        ScriptedServer server(ScriptedServer::Mode::Answer, httpResponse(201, "application/json", kValidAnswer));
        MerlonApi api(server.url(), kRelaxed);
        QVERIFY_THROWS_EXCEPTION(MerlonApiException,
                                 (void)merlon::test::waitFor(api.createDevice(QStringLiteral("abc\r\nx-injected: 1"), QStringLiteral("d"),
                                                                    QStringLiteral("n"), QStringLiteral("k"))));
        QCOMPARE(server.request, QByteArray());
    }

    void baseUrlWithPath()
    {
        ScriptedServer server(ScriptedServer::Mode::Answer, httpResponse(200, "application/json", kValidAnswer));
        QUrl base = server.url();
        // The path of the base URL has to be kept and its closing slash not doubled: "/api/v1/"
        // gives "/api/v1/devices".
        base.setPath(QStringLiteral("/api/v1/"));
        MerlonApi api(base, kRelaxed);
        QCOMPARE(outcome(api), QStringLiteral("<ok>"));
        QVERIFY(server.request.startsWith("POST /api/v1/devices HTTP/1.1\r\n"));
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("expected"); // "<ok>" or the error text
        QTest::addColumn<QString>("kind");     // "", "api" or "format"
        // Builds the raw bytes of the answer, so that a row reads as status, type, body, expected
        // text and error type.
        const auto row = [](const char *name, int status, const QByteArray &type, const QByteArray &body,
                            const QString &expected, const char *kind, const QByteArray &extra = {}) {
            QTest::newRow(name) << httpResponse(status, type, body, extra) << expected << QString::fromLatin1(kind);
        };
        // Three fallbacks that are easily confused: the first for an answer that cannot be used as
        // a JSON object, the second for a successful answer with no content, the third for an
        // error status whose JSON object holds no statusMessage.
        const QString unknownNetwork = QStringLiteral("Erreur reseau inconnue.");
        const QString empty = QStringLiteral("Reponse API vide.");
        const QString unknownApi = QStringLiteral("Erreur API inconnue.");
        row("200 json object", 200, "application/json", kValidAnswer, "<ok>", "");
        row("201 json with charset", 201, "application/json; charset=utf-8", kValidAnswer, "<ok>", "");
        row("200 text/json", 200, "text/json", kValidAnswer, "<ok>", "");
        row("200 +json type", 200, "application/vnd.merlon+json", kValidAnswer, "<ok>", "");
        // The status sent is 299, so the row covers a success code other than the usual ones as
        // well as the capitals.
        row("200 json type in capitals", 299, "Application/JSON", kValidAnswer, "<ok>", "");
        // The declared type decides, not the look of the body: a perfectly valid object is refused
        // when it is not announced as JSON.
        row("200 json object, undeclared type", 200, "text/plain", kValidAnswer, unknownNetwork, "api");
        row("200 json object, no type", 200, "", kValidAnswer, unknownNetwork, "api");
        row("200 invalid json", 200, "application/json", "{\"device\":", unknownNetwork, "api");
        // Valid JSON but not an object; the array and the string further down end in the same
        // error.
        row("200 json number 25.0 kept apart", 200, "application/json", "25.0", unknownNetwork, "api");
        row("201 empty body", 201, "application/json", "", empty, "api");
        // Emptiness is looked at before the type, otherwise this row would give the network error.
        row("200 empty body, no type", 200, "", "", empty, "api");
        row("204 no content", 204, "", "", empty, "api");
        // A JSON null, blanks around it included, counts as no content. The next row sends the
        // same word as plain text, where it has no such meaning.
        row("200 json null", 200, "application/json", " null\n", empty, "api");
        row("200 text null", 200, "text/plain", "null", unknownNetwork, "api");
        row("200 json array", 200, "application/json", "[{}]", unknownNetwork, "api");
        row("200 json string", 200, "application/json", "\"ok\"", unknownNetwork, "api");
        row("200 html", 200, "text/html", "<html></html>", unknownNetwork, "api");
        // From here the JSON is readable but is not a provisioning, which is the other exception
        // type. Its text names the key at fault, and a no-break space stands before the colon.
        row("200 object without device", 200, "application/json", "{\"config\":null}",
            QStringLiteral("Réponse de provisionnement invalide\u00a0: clé \"device\""), "format");
        // Puts the port between quotes: a number written as text is refused, not converted.
        row("200 wg_port as text", 200, "application/json",
            QByteArray(kValidAnswer).replace("51820", "\"51820\""),
            QStringLiteral("Réponse de provisionnement invalide\u00a0: clé \"wg_port\""), "format");
        row("422 statusMessage text", 422, "application/json",
            "{\"statusCode\":422,\"statusMessage\":\"Le champ « name » est requis.\"}",
            QStringLiteral("Le champ « name » est requis."), "api");
        // Blanks and the line break reach the user unchanged; nothing is trimmed.
        row("409 statusMessage verbatim", 409, "application/json", "{\"statusMessage\":\"  deux  espaces\\n\"}",
            QStringLiteral("  deux  espaces\n"), "api");
        // An empty statusMessage is still a statusMessage: the error text is empty and the
        // fallback is not used.
        row("400 statusMessage empty", 400, "application/problem+json", "{\"statusMessage\":\"\"}", "", "api");
        row("401 statusMessage", 401, "application/json", "{\"statusMessage\":\"Unauthorized\"}",
            QStringLiteral("Unauthorized"), "api");
        row("403 statusMessage number", 403, "application/json", "{\"statusMessage\":42}", "42", "api");
        // The final zero survives, so the text has to come from the answer as written; a value
        // that went through a double would read 4.2.
        row("403 statusMessage fraction", 403, "application/json", "{\"statusMessage\":4.20}", "4.20", "api");
        row("403 statusMessage bool", 403, "application/json", "{\"statusMessage\":false}", "false", "api");
        // An object is shown as compact JSON, without the blanks it was sent with.
        row("403 statusMessage object", 403, "application/json", "{\"statusMessage\": { \"a\" : [1, \"é\"] } }",
            QStringLiteral("{\"a\":[1,\"é\"]}"), "api");
        row("500 json without statusMessage", 500, "application/json", "{\"message\":\"x\"}", unknownApi, "api");
        // A null is treated like an absent statusMessage, unlike the empty string above.
        row("500 statusMessage null", 500, "application/json", "{\"statusMessage\":null}", unknownApi, "api");
        // With an error status and no JSON object to read, the status code makes the text. The
        // same holds below for a plain text type, an empty body, an array and a null.
        row("502 html", 502, "text/html", "<html><body>Bad gateway</body></html>",
            QStringLiteral("Request failed with status code 502"), "api");
        row("400 json text of undeclared type", 400, "text/plain", "{\"statusMessage\":\"x\"}",
            QStringLiteral("Request failed with status code 400"), "api");
        row("404 empty body", 404, "application/json", "", QStringLiteral("Request failed with status code 404"), "api");
        row("500 json array", 500, "application/json", "[\"x\"]", QStringLiteral("Request failed with status code 500"), "api");
        row("503 json null", 503, "application/json", "null", QStringLiteral("Request failed with status code 503"), "api");
        // Declared as JSON but impossible to parse: this gives the network error although the
        // status is 400, whereas the readable array above gives the status text.
        row("400 invalid json", 400, "application/json", "{oops", unknownNetwork, "api");
        // A redirect is reported as an error with its own status; the address in Location is not
        // requested.
        row("302 not followed", 302, "", "", QStringLiteral("Request failed with status code 302"), "api",
            "Location: /elsewhere\r\n");
        // A service text is cut to a readable length, at a word boundary.
        row("422 long statusMessage cut", 422, "application/json",
            "{\"statusMessage\":\"" + QByteArray("mot ").repeated(1000) + "\"}",
            QStringLiteral("mot ").repeated(74).chopped(1) + QStringLiteral("…"), "api");
        // A valid answer padded past the size limit is refused, whether its length is declared or not.
        const QByteArray padded = QByteArray(kValidAnswer).insert(1, "\"pad\":\"" + QByteArray(2 << 20, 'x') + "\",");
        const QString tooLarge = QStringLiteral("Réponse API trop volumineuse.");
        // The padding is 2 << 20, that is 2,097,152 bytes, put in as an extra member. The JSON
        // stays valid, so only the size can be the reason for the refusal.
        row("200 answer over the size limit", 200, "application/json", padded, tooLarge, "api");
        // Written by hand because httpResponse() always declares a length. Here the end of the
        // body is the end of the connection, so the limit has to apply to the bytes as they
        // arrive.
        QTest::newRow("200 answer over the size limit, length undeclared")
            << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + padded
            << tooLarge << QStringLiteral("api");
    }
    void answers()
    {
        QFETCH(QByteArray, response);
        QFETCH(QString, expected);
        QFETCH(QString, kind);
        ScriptedServer server(ScriptedServer::Mode::Answer, response);
        MerlonApi api(server.url(), kRelaxed);
        QString gotKind;
        Provisioning result;
        QCOMPARE(outcome(api, &gotKind, &result), expected);
        // Checked apart from the text, because the same words from the wrong exception type would
        // otherwise pass. On success it must still be empty.
        QCOMPARE(gotKind, kind);
        // Only a successful call fills `result`; on an error it keeps its default values.
        if (expected == QLatin1String("<ok>")) {
            QCOMPARE(result.device.assignedIp, QStringLiteral("10.8.0.2"));
            QCOMPARE(result.device.server.wgPort, 51820);
        }
    }

    // A body that arrives slowly but never pauses longer than the receive time-out succeeds,
    // even when the whole answer takes longer than that time-out.
    void slowAnswerWithinReceiveTimeout()
    {
        ScriptedServer server(ScriptedServer::Mode::Drip, httpResponse(200, "application/json", kValidAnswer));
        // The body has 256 bytes, so a piece has 32. With its 97-byte head the answer takes 12
        // pieces, about 720 ms at 60 ms each, against a time-out of 300 ms that must start again
        // with each piece.
        server.pieceSize = qsizetype(kValidAnswer.size() / 8);
        server.pieceInterval = 60ms; // about ten pieces: well over the receive time-out in total
        MerlonApi api(server.url(), {5000ms, 300ms});
        QCOMPARE(outcome(api), QStringLiteral("<ok>"));
    }

    void failures_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("expected");
        using M = ScriptedServer::Mode;
        // The time-out of 150 ms set in failures() appears in the text in seconds, as 0.15.
        QTest::newRow("silent server") << int(M::Silent) << QByteArray() << "http"
                                       << QStringLiteral("Receive timed out after 0.15 seconds");
        // The 17 bytes fit in one piece, but the head is never finished: receiving something is
        // not enough to stop the time-out.
        QTest::newRow("headers then stall") << int(M::DripThenStall) << QByteArray("HTTP/1.1 200 OK\r\n") << "http"
                                            << QStringLiteral("Receive timed out after 0.15 seconds");
        // The length still announces the full body, so the client goes on waiting for the last 20
        // bytes on an open connection.
        QTest::newRow("part of the body then stall")
            << int(M::DripThenStall)
            << httpResponse(200, "application/json", kValidAnswer).chopped(20) << "http"
            << QStringLiteral("Receive timed out after 0.15 seconds");
        QTest::newRow("closed without answer") << int(M::CloseAfterRequest) << QByteArray() << "http"
                                               << QStringLiteral("Erreur reseau inconnue.");
        // The same cut with the connection closed: the end is known at once, so the error is the
        // network one and not the time-out. The shortened body must not be taken for a complete
        // answer.
        QTest::newRow("closed in the middle of the body")
            << int(M::Drip) << httpResponse(200, "application/json", kValidAnswer).chopped(20) << "http"
            << QStringLiteral("Erreur reseau inconnue.");
        // The server answers the handshake with plain HTTP. Its status 400 must not reach the
        // user, since no HTTP exchange took place over TLS.
        QTest::newRow("TLS handshake fails") << int(M::AnswerAtOnce) << httpResponse(400, "text/plain", "plain http")
                                             << "https" << QStringLiteral("Erreur reseau inconnue.");
    }
    void failures()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, response);
        QFETCH(QString, scheme);
        QFETCH(QString, expected);
        // The mode travels through the data table as an int and is turned back here.
        ScriptedServer server(ScriptedServer::Mode(mode), response);
        server.pieceSize = 64;
        server.pieceInterval = 10ms;
        // The connect limit is far above the receive limit, so a slow start is not mistaken for
        // the time-out under test.
        MerlonApi api(server.url(scheme), {2000ms, 150ms});
        QString kind;
        QCOMPARE(outcome(api, &kind), expected);
        QCOMPARE(kind, QStringLiteral("api"));
    }

    void connectionRefused()
    {
        quint16 port;
        {
            // The block closes the server before the request is made, which leaves a port number
            // that was valid a moment ago and has no listener any more.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            port = closed.serverPort();
        }
        MerlonApi api(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), kRelaxed);
        QCOMPARE(outcome(api), QStringLiteral("Connection error: Connection refused"));
    }

    // A listening socket whose accept queue is full drops new connection attempts, so the
    // connection never opens.
    void connectTimeout()
    {
        // A plain socket on which accept() is not called, so connections that open stay in the
        // queue and fill it.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(listener >= 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the system chooses one; getsockname below writes
        // it back into addr for the fillers and for the URL.
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // The smallest backlog, so that few connections are needed to fill the queue.
        QCOMPARE(::listen(listener, 0), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        std::vector<int> fillers;
        bool full = false;
        // Opens connections one at a time until one does not get through. They all stay open,
        // since closing one could free its place. Sixteen attempts bound the loop.
        for (int i = 0; i < 16 && !full; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(c);
            ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            pollfd p{c, POLLOUT, 0};
            // The socket does not block, so connect() returns at once and poll() waits for the
            // outcome. A result of 0 means that nothing happened within 200 ms: the attempt was
            // dropped and the queue is full.
            full = ::poll(&p, 1, 200) == 0;
        }
        // Set up before the check below, which returns from the test when it fails and would
        // otherwise leave the sockets open.
        auto cleanup = qScopeGuard([&] {
            for (int c : fillers)
                ::close(c);
            ::close(listener);
        });
        QVERIFY2(full, "could not fill the accept queue");

        // The two limits are far apart, so the text shows which one ended the call: 200 ms for the
        // connection reads as 0.2 seconds.
        MerlonApi api(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(ntohs(addr.sin_port))), {200ms, 5000ms});
        QCOMPARE(outcome(api), QStringLiteral("Connection timed out after 0.2 seconds"));
    }

    void defaultTimeoutsAndDescriptions()
    {
        const MerlonApi::Timeouts defaults;
        QCOMPARE(defaults.connect, 12000ms);
        QCOMPARE(defaults.receive, 20000ms);
        // Only the presence of a scheme is checked, so the default address can change without
        // touching this test.
        QCOMPARE(MerlonApi::defaultBaseUrl().scheme().isEmpty(), false);
    }

    void jsonMediaTypes_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("json");
        QTest::newRow("application/json") << QByteArray("application/json") << true;
        QTest::newRow("text/json") << QByteArray("text/json") << true;
        // Blanks around the type and everything after the semicolon are ignored.
        QTest::newRow("parameters") << QByteArray(" application/json ; charset=UTF-8") << true;
        QTest::newRow("+json") << QByteArray("application/problem+json") << true;
        QTest::newRow("capitals") << QByteArray("TEXT/JSON") << true;
        QTest::newRow("text/plain") << QByteArray("text/plain") << false;
        QTest::newRow("none") << QByteArray() << false;
        // The counterpart of the row with parameters: only the part before the semicolon may
        // decide, so a search through the whole value would be wrong.
        QTest::newRow("json in a parameter") << QByteArray("text/plain; x=application/json") << false;
        // The subtype has to match in full; a common beginning is not enough.
        QTest::newRow("jsonp") << QByteArray("application/jsonp") << false;
        // The suffix counts only as the end of a complete type with its slash.
        QTest::newRow("bare +json") << QByteArray("+json") << false;
    }
    void jsonMediaTypes()
    {
        QFETCH(QByteArray, type);
        QFETCH(bool, json);
        QCOMPARE(MerlonApi::isJsonMediaType(type), json);
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop for the sockets and needs
// no display.
QTEST_GUILESS_MAIN(TestMerlonApi)
#include "tst_merlon_api.moc"
