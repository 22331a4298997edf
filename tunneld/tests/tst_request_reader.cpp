// The control socket's framing: however the bytes arrive, a line over the limit
// is refused as a whole and never split into requests; and client text is
// written to the log so it cannot pass for log lines of its own.
#include "request_reader.h"

#include <QTest>

using namespace tunneld;

namespace {

// Feeds data in chunks of `chunk` bytes the way the server does (only as much
// as there is room for) and returns what the reader reports, one entry per
// line or "<too long>".
QList<QByteArray> readAll(const QByteArray &data, qsizetype max, qsizetype chunk)
{
    RequestReader reader(max);
    QList<QByteArray> out;
    qsizetype pos = 0;
    QByteArray line;
    for (;;) {
        const auto status = reader.next(line);
        if (status == RequestReader::Status::Line) {
            out << line;
            continue;
        }
        if (status == RequestReader::Status::TooLong) {
            out << QByteArrayLiteral("<too long>");
            return out;
        }
        if (pos >= data.size())
            return out;
        const qsizetype n = std::min({chunk, reader.room(), data.size() - pos});
        pos += reader.feed(QByteArrayView(data).sliced(pos, n));
    }
}

} // namespace

class TestRequestReader : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void framing_data();
    void framing();
    void requests_data();
    void requests();
    void logText_data();
    void logText();
};

void TestRequestReader::framing_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<QByteArray>>("expected");
    const QByteArray at = QByteArray(16, 'a');
    QTest::newRow("two lines, blanks trimmed") << QByteArray(" {\"a\":1}\r\n{\"b\":2}\n") << QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"};
    QTest::newRow("partial line waits") << QByteArray("{\"a\":1}\n{\"b\"") << QList<QByteArray>{"{\"a\":1}"};
    QTest::newRow("exactly at the limit") << at + "\n" << QList<QByteArray>{at};
    QTest::newRow("one over, with a request glued on")
        << at + "x{\"id\":1,\"op\":\"stop\"}\n" << QList<QByteArray>{"<too long>"};
    QTest::newRow("over the limit without a line end") << QByteArray(100, 'y') << QList<QByteArray>{"<too long>"};
    QTest::newRow("good line, then an over-long one, then a request")
        << QByteArray("ok\n") + QByteArray(40, 'z') + "\n{\"id\":2}\n" << QList<QByteArray>{"ok", "<too long>"};
    QTest::newRow("many short lines beyond the limit in total")
        << QByteArray("aaaaaaaaaa\nbbbbbbbbbb\ncccccccccc\n") << QList<QByteArray>{"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"};
}

void TestRequestReader::framing()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<QByteArray>, expected);
    // The same answer however the bytes are cut up on the way.
    for (qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(17), qsizetype(1 << 20)})
        QCOMPARE(readAll(data, 16, chunk), expected);
}

void TestRequestReader::requests_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("result"); // op, or the error text
    QTest::newRow("request") << QByteArray(R"({"id":7,"op":"stage"})") << "op stage";
    QTest::newRow("no op") << QByteArray(R"({"id":7})") << "op ";
    QTest::newRow("not an object") << QByteArray("[1]") << "Request is not a JSON object.";
    QTest::newRow("broken json") << QByteArray("{not json") << "Request is not a JSON object.";
    QTest::newRow("fractional id") << QByteArray(R"({"id":1.5,"op":"stop"})") << "Request needs an integer \"id\".";
    QTest::newRow("string id") << QByteArray(R"({"id":"1","op":"stop"})") << "Request needs an integer \"id\".";
}

void TestRequestReader::requests()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, result);
    const auto parsed = parseRequest(line);
    if (const auto *r = std::get_if<Request>(&parsed))
        QCOMPARE(QStringLiteral("op ") + r->op, result);
    else
        QCOMPARE(std::get<QString>(parsed), result);
}

void TestRequestReader::logText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain, accents kept") << QStringLiteral("Merlon-vpn é") << QStringLiteral("Merlon-vpn é");
    QTest::newRow("a forged log line") << QStringLiteral("x\nmerlon-tunneld: stage connected")
                                       << QStringLiteral("x\\nmerlon-tunneld: stage connected");
    QTest::newRow("terminal escape and NUL") << QStringLiteral("a\x1b[2J") + QChar(0) << QStringLiteral("a\\x1b[2J\\x00");
    QTest::newRow("right-to-left override") << QStringLiteral("a\u202eb") << QStringLiteral("a\\u{202e}b");
    QTest::newRow("backslash stays readable") << QStringLiteral("a\\nb") << QStringLiteral("a\\\\nb");
    QTest::newRow("cut when long") << QString(200, u'w') << QString(120, u'w') + QStringLiteral("…");
}

void TestRequestReader::logText()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(escapeForLog(text), logged);
}

QTEST_GUILESS_MAIN(TestRequestReader)
#include "tst_request_reader.moc"
