/*
 * Moves bytes over non-blocking Unix stream sockets from the Qt event loop. An outgoing stream
 * starts in connectTo() and tryConnect(), an accepted one in LocalListener::onReadable() and
 * adopt(); both pass through opened(), which creates the notifiers. Received bytes collect in m_in
 * until the owner takes them, and outgoing ones wait in m_out until flushOut() sends them. Closing
 * goes through closeDescriptor(), except in the destructor. Signals posted for later carry the
 * value of m_generation, so abort() silences those still queued.
 */
#include "local_stream.h"

#include "scoped_fd.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace merlon {

namespace {

// A listener whose backlog is full refuses a non-blocking connect with EAGAIN; it is tried
// again after this long, until the owner's own time limit gives up.
constexpr int connectRetryMs = 20;
// One wake-up reads at most this much, so a peer that floods cannot hold the event loop.
constexpr int readChunkBytes = 16 * 1024;
// With 16 KiB chunks this caps a wake-up at 16 * 16 KiB = 256 KiB; the notifier fires again for
// whatever is left in the socket.
constexpr int readChunksPerWakeUp = 16;
constexpr int acceptsPerWakeUp = 32;
constexpr int listenBacklog = 16;

} // namespace

bool localSocketAddress(const QString &path, sockaddr_un &address)
{
    const QByteArray encoded = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The size test is >= so that the zeroed last byte still ends the string: on Linux sun_path
    // holds 108 bytes, so 107 pass and 108 are refused. An embedded NUL would silently cut the
    // path short.
    if (encoded.isEmpty() || encoded.size() >= qsizetype(sizeof address.sun_path) || encoded.contains('\0'))
        return false;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    return true;
}

LocalStream::LocalStream(QObject *parent) : QObject(parent) {}

LocalStream::~LocalStream()
{
    // The notifiers go before the descriptor is closed, so neither watches a closed or reused
    // number. Left to QObject's child cleanup, they would go after it.
    delete m_readNotifier;
    delete m_writeNotifier;
    m_readNotifier = m_writeNotifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
}

QString LocalStream::errorString() const { return m_error ? qt_error_string(m_error) : QString(); }

void LocalStream::connectTo(const QString &path)
{
    // Drops any earlier connection and its queued signals, so a stream can be connected again.
    abort();
    m_error = 0;
    m_path = path;
    sockaddr_un address{};
    // An empty path or one with a NUL is reported as ENAMETOOLONG too.
    if (!localSocketAddress(path, address)) {
        closeWith(ENAMETOOLONG, true);
        return;
    }
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        closeWith(errno, true);
        return;
    }
    m_connecting = true;
    tryConnect();
}

void LocalStream::tryConnect()
{
    if (m_fd < 0 || !m_connecting)
        return;
    sockaddr_un address{};
    (void)localSocketAddress(m_path, address);
    int result;
    do {
        result = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        opened();
        // Delivery is posted so connected() never runs inside connectTo(). If this is 3 and the
        // owner aborts first, m_generation becomes 4 and the signal is dropped.
        const quint64 generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == m_generation)
                    Q_EMIT connected();
            },
            Qt::QueuedConnection);
        return;
    }
    const int error = errno;
    if (error == EAGAIN) {
        if (!m_retry) {
            m_retry = new QTimer(this);
            m_retry->setSingleShot(true);
            connect(m_retry, &QTimer::timeout, this, &LocalStream::tryConnect);
        }
        m_retry->start(connectRetryMs);
        return;
    }
    closeWith(error, true);
}

// The stream owns `fd` from here on and closes it. No connected() follows, since the connection
// already exists.
void LocalStream::adopt(int fd)
{
    abort();
    m_error = 0;
    m_fd = fd;
    opened();
}

void LocalStream::opened()
{
    m_connecting = false;
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LocalStream::onReadable);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LocalStream::onWritable);
}

// With "ab\ncd" buffered this returns "ab\n" and keeps "cd". An empty result can only mean that no
// whole line is there, as a line has at least its newline. Lines left over when the peer closes
// can still be read.
QByteArray LocalStream::readLine()
{
    const qsizetype end = m_in.indexOf('\n');
    if (end < 0)
        return {};
    QByteArray line = m_in.left(end + 1);
    m_in.remove(0, end + 1);
    return line;
}

QByteArray LocalStream::readAll()
{
    return std::exchange(m_in, QByteArray());
}

// Data given to a closed stream, or after closeAfterWriting(), is dropped without notice.
void LocalStream::write(const QByteArray &data)
{
    if (m_fd < 0 || m_closeWhenWritten)
        return;
    m_out.append(data);
    if (!m_connecting)
        flushOut();
}

void LocalStream::abort()
{
    ++m_generation;
    m_in.clear();
    m_out.clear();
    m_closeWhenWritten = false;
    closeDescriptor();
}

void LocalStream::closeAfterWriting()
{
    if (m_fd < 0 || m_closeWhenWritten)
        return;
    m_closeWhenWritten = true;
    if (!m_connecting && m_out.isEmpty())
        closeWith(0, false);
}

void LocalStream::onReadable()
{
    bool received = false;
    bool ended = false;
    int error = 0;
    char chunk[readChunkBytes];
    for (int round = 0; round < readChunksPerWakeUp && !ended; ++round) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_in.append(chunk, n);
            received = true;
        } else if (n == 0) {
            ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            ended = true;
            error = errno;
        }
    }
    // Taken before readyRead(), so that an abort() or a new connectTo() in the handler is noticed
    // and the old connection's disconnected() is not sent for the new one.
    const quint64 generation = m_generation;
    if (ended) {
        // Closed before readyRead(): the handler already finds isOpen() false, yet the last bytes
        // are still in m_in for it to read.
        closeDescriptor();
        m_error = error;
    }
    const QPointer<LocalStream> self(this);
    if (received)
        Q_EMIT readyRead(); // the owner may read, write, abort or delete the stream
    // `self` must be tested before m_generation, which is gone if the handler deleted the stream.
    if (ended && self && generation == m_generation)
        Q_EMIT disconnected();
}

void LocalStream::onWritable() { flushOut(); }

void LocalStream::flushOut()
{
    while (!m_out.isEmpty()) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end
        // the process. A send may be partial: of 10000 bytes queued and 4096 taken, 5904 stay for
        // the next round.
        const ssize_t n = ::send(m_fd, m_out.constData(), size_t(m_out.size()), MSG_NOSIGNAL);
        if (n > 0) {
            m_out.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        closeWith(n < 0 ? errno : EPIPE, false);
        return;
    }
    // An idle socket is nearly always writable, so a notifier left on would wake the loop without
    // end.
    m_writeNotifier->setEnabled(false);
    if (m_closeWhenWritten)
        closeWith(0, false);
}

// The descriptor closes now, but the signal is posted, as callers such as write() may be running
// in the owner's code. Unread input in m_in is kept.
void LocalStream::closeWith(int error, bool connectFailed)
{
    m_error = error;
    m_out.clear();
    closeDescriptor();
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, error, connectFailed] {
            if (generation != m_generation)
                return;
            if (connectFailed)
                Q_EMIT failed(error);
            else
                Q_EMIT disconnected();
        },
        Qt::QueuedConnection);
}

void LocalStream::closeDescriptor()
{
    // A notifier may be the one whose signal runs now: it is switched off and let go later.
    for (QSocketNotifier **notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    if (m_retry)
        m_retry->stop();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_connecting = false;
}

LocalListener::LocalListener(QObject *parent) : QObject(parent) {}

LocalListener::~LocalListener()
{
    delete m_notifier;
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.constData());
    }
}

// The staged path must fit sun_path as well. It adds 24 bytes to the folder's path, so on Linux a
// folder longer than 83 bytes fails even if `path` itself fits; errno is then still 0 and EINVAL
// is reported.
bool LocalListener::listen(const QString &path)
{
    m_error = 0;
    sockaddr_un address{};
    if (m_fd >= 0 || !localSocketAddress(path, address)) {
        m_error = m_fd >= 0 ? EISCONN : ENAMETOOLONG;
        return false;
    }
    // The socket file is made in a private folder beside its place, closed to everyone but this
    // user, and only then moved there: it is never reachable with the process's umask.
    const QByteArray target = QFile::encodeName(path);
    QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath()) + "/.merlon-socket-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        m_error = errno;
        return false;
    }
    const QByteArray staged = folder + "/s";
    sockaddr_un stagedAddress{};
    errno = 0;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    bool ok = fd.valid() && localSocketAddress(QFile::decodeName(staged), stagedAddress)
        && ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&stagedAddress), sizeof stagedAddress) == 0
        && ::chmod(staged.constData(), 0600) == 0 && ::listen(fd.get(), listenBacklog) == 0;
    if (ok && ::link(staged.constData(), target.constData()) != 0)
        ok = false; // link, not rename: an existing file at the target is never replaced
    // Saved before the clean-up calls below can overwrite errno. Removing the staged name leaves
    // the linked target in place, with its 0600 mode.
    const int error = ok ? 0 : (errno ? errno : EINVAL);
    ::unlink(staged.constData());
    ::rmdir(folder.constData());
    if (!ok) {
        m_error = error;
        return false;
    }
    // Taking the descriptor out of `fd` keeps it open past this scope. m_fd is set only on
    // success, so the destructor never unlinks a file that this listener did not create.
    m_fd = fd.release();
    m_path = target;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LocalListener::onReadable);
    return true;
}

void LocalListener::onReadable()
{
    // A newConnection() handler may delete the listener; the loop checks this before it touches
    // m_fd again.
    const QPointer<LocalListener> self(this);
    for (int round = 0; self && round < acceptsPerWakeUp; ++round) {
        // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is
        // asked for here; LocalStream's read loop relies on it.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        auto *stream = new LocalStream(this);
        stream->adopt(fd);
        Q_EMIT newConnection(stream);
    }
}

} // namespace merlon
