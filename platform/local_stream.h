// A Unix stream socket driven by the event loop, and a listener that hands out accepted ones:
// what the app's two local conversations need (the tunnel helper's control socket and the
// single-instance socket), a few lines of text each way.
//
// They are plain sockets with QSocketNotifier rather than QLocalSocket and QLocalServer: those
// run on Qt's whole socket engine (QAbstractSocket, its native engine and ring buffers), whose
// code is paged in at start for these few lines, about 0.3 MiB of the first screen's memory.
//
// Nothing here blocks. A stream's signals come from the event loop, never from inside a call
// made on it, so a caller may delete or abort the stream from any handler.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;
struct sockaddr_un;

namespace merlon {

// Fills `address` for the socket file at `path`; false when the path does not fit.
[[nodiscard]] bool localSocketAddress(const QString &path, sockaddr_un &address);

class LocalStream : public QObject {
    Q_OBJECT
public:
    explicit LocalStream(QObject *parent = nullptr);
    ~LocalStream() override;

    // Starts connecting; connected() or failed() follows.
    void connectTo(const QString &path);
    // Takes over an accepted, non-blocking connection.
    void adopt(int fd);

    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    [[nodiscard]] qint64 bytesAvailable() const { return m_in.size(); }
    [[nodiscard]] bool canReadLine() const { return m_in.contains('\n'); }
    // One whole line with its newline, or nothing when no whole line has come.
    QByteArray readLine();
    // Everything received and not read yet (for a binary protocol).
    QByteArray readAll();
    // Queues `data`; what the socket does not take at once goes as it drains.
    void write(const QByteArray &data);
    // Ends the connection at once: unsent data is dropped and no signal follows.
    void abort();
    // Ends the connection once everything queued is sent; disconnected() follows.
    void closeAfterWriting();

    // errno of the last failure (0: none), and the system's words for it.
    [[nodiscard]] int error() const { return m_error; }
    [[nodiscard]] QString errorString() const;

Q_SIGNALS:
    void connected();
    void readyRead();
    // The connection ended: the peer closed it, it broke, or closeAfterWriting() finished.
    void disconnected();
    // Connecting failed, with errno.
    void failed(int error);

private:
    void tryConnect();
    void opened();
    void onReadable();
    void onWritable();
    void flushOut();
    // Closes the descriptor and tells the owner from the event loop.
    void closeWith(int error, bool connectFailed);
    void closeDescriptor();

    int m_fd = -1;
    QString m_path;
    QByteArray m_in;
    QByteArray m_out;
    int m_error = 0;
    quint64 m_generation = 0; // bumped by abort(): signals queued before it are dropped
    bool m_connecting = false;
    bool m_closeWhenWritten = false;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_retry = nullptr; // a listener with a full backlog is tried again shortly
};

class LocalListener : public QObject {
    Q_OBJECT
public:
    explicit LocalListener(QObject *parent = nullptr);
    // Stops listening and removes the socket file.
    ~LocalListener() override;

    // Listens on `path`, which must not exist, open to this user only. False with errno set.
    bool listen(const QString &path);
    [[nodiscard]] int error() const { return m_error; }

Q_SIGNALS:
    // A client connected; the listener is its parent until the receiver takes it.
    void newConnection(merlon::LocalStream *stream);

private:
    void onReadable();

    int m_fd = -1;
    int m_error = 0;
    QByteArray m_path;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace merlon
