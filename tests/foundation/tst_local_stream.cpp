// The local socket under the tunnel helper's client and the single-instance guard: what a
// listener leaves on disk, why a connect fails, and that nothing is lost or reordered when a
// peer writes more than the socket holds or closes right after its last line.
#include "local_stream.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

using namespace merlon;

class TestLocalStream : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listenerOwnsItsFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s"));
        {
            LocalListener listener;
            QVERIFY(listener.listen(path));
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
            QVERIFY(S_ISSOCK(info.st_mode));
            QCOMPARE(info.st_mode & 07777, mode_t(0600)); // whatever the umask
            // Only the socket is left beside it: the folder it was made in is gone.
            QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{QStringLiteral("s")});

            LocalListener second;
            QVERIFY(!second.listen(path)); // an existing file is never replaced
            QCOMPARE(second.error(), EEXIST);
        }
        QVERIFY(!QFile::exists(path));

        LocalListener tooLong;
        QVERIFY(!tooLong.listen(dir.filePath(QString(120, u'x'))));
        QCOMPARE(tooLong.error(), ENAMETOOLONG);
    }

    void connectFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("error");
        QTest::newRow("nothing there") << "missing" << ENOENT;
        QTest::newRow("not a socket") << "file" << ECONNREFUSED;
        QTest::newRow("socket nobody listens on") << "stale" << ECONNREFUSED;
        QTest::newRow("path too long") << QString(120, u'x') << ENAMETOOLONG;
    }

    void connectFailures()
    {
        QFETCH(QString, name);
        QFETCH(int, error);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // What a killed process leaves: a socket file with nothing listening.
        sockaddr_un address{};
        QVERIFY(localSocketAddress(dir.filePath(QStringLiteral("stale")), address));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);

        LocalStream stream;
        QSignalSpy failed(&stream, &LocalStream::failed);
        QSignalSpy connected(&stream, &LocalStream::connected);
        stream.connectTo(dir.filePath(name));
        QVERIFY(failed.isEmpty()); // never from inside the call
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toInt(), error);
        QCOMPARE(stream.error(), error);
        QCOMPARE(connected.size(), 0);
        QVERIFY(!stream.isOpen());
    }

    // A line larger than the socket's buffers, then a short one, and the peer closes at once:
    // the reader gets both whole and in order, then the end.
    void everythingArrivesBeforeTheEnd()
    {
        QTemporaryDir dir;
        LocalListener listener;
        QVERIFY(listener.listen(dir.filePath(QStringLiteral("s"))));
        LocalStream *served = nullptr;
        connect(&listener, &LocalListener::newConnection, this, [&](LocalStream *s) { served = s; });

        LocalStream client;
        QSignalSpy connected(&client, &LocalStream::connected);
        QSignalSpy ended(&client, &LocalStream::disconnected);
        client.connectTo(dir.filePath(QStringLiteral("s")));
        QTRY_COMPARE(connected.size(), 1);
        QTRY_VERIFY(served);

        const QByteArray big = QByteArray(4 * 1024 * 1024, 'a') + '\n';
        served->write(big);
        served->write("last\n");
        served->closeAfterWriting();
        QSignalSpy serverEnded(served, &LocalStream::disconnected);

        QByteArray received;
        int endedWithUnread = -1;
        connect(&client, &LocalStream::readyRead, this, [&] {
            while (client.canReadLine())
                received += client.readLine();
        });
        connect(&client, &LocalStream::disconnected, this, [&] { endedWithUnread = int(client.bytesAvailable()); });
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 30000);
        QCOMPARE(endedWithUnread, 0);
        QCOMPARE(received.size(), big.size() + 5);
        QVERIFY(received == big + "last\n");
        QTRY_COMPARE(serverEnded.size(), 1);
        QVERIFY(!client.isOpen());
    }

    // The client writes to a peer that has gone: the stream ends, with no signal lost or
    // process killed by SIGPIPE.
    void writingToAClosedPeer()
    {
        QTemporaryDir dir;
        LocalListener listener;
        QVERIFY(listener.listen(dir.filePath(QStringLiteral("s"))));
        connect(&listener, &LocalListener::newConnection, this, [](LocalStream *s) { delete s; });
        LocalStream client;
        QSignalSpy connected(&client, &LocalStream::connected);
        QSignalSpy ended(&client, &LocalStream::disconnected);
        client.connectTo(dir.filePath(QStringLiteral("s")));
        QTRY_COMPARE(connected.size(), 1);
        QTRY_COMPARE(ended.size(), 1); // the peer closed
        client.write("anyone?\n");     // on a closed stream: dropped
        QCOMPARE(ended.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLocalStream)
#include "tst_local_stream.moc"
