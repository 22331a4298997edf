/*
 * Obtains an xdg-activation token by speaking the Wayland wire protocol over a connection of its
 * own. start() connects and asks for the registry and a sync; onReadable() cuts the incoming bytes
 * into messages; handle() moves from the registry's globals to the sync's done, then to the token.
 * Success, failure and timeout alike end in finish(), which emits finished once, with an empty
 * string when there is no token.
 */
#include "window_activation_wayland.h"

#include "local_stream.h"

#include <QDir>
#include <QTimer>
#include <QtEndian>

#include <utility>

namespace merlon {

namespace {

// The objects of our connection: the display is 1 by the protocol, the rest are ours to number.
constexpr quint32 displayId = 1;
constexpr quint32 registryId = 2;
constexpr quint32 syncId = 3;
constexpr quint32 activationId = 4;
constexpr quint32 tokenId = 5;

void appendUint(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// A protocol string: its length with the terminating zero, the bytes, padding to four.
void appendString(QByteArray &out, const QByteArray &text)
{
    appendUint(out, quint32(text.size() + 1));
    out.append(text);
    out.append('\0');
    // Counts the whole buffer, so `out` must hold a multiple of four bytes on entry.
    // "xdg_activation_v1" has 17 characters: the length says 18, and two more zeros pad the bytes
    // to 20.
    while (out.size() % 4)
        out.append('\0');
}

quint32 uintAt(const QByteArray &data, qsizetype at)
{
    // Zero stands for "past the end" too; stringAt() then fails, and a global named 0 counts as
    // not found.
    return at + 4 <= data.size() ? qFromLittleEndian<quint32>(data.constData() + at) : 0;
}

// The string at `at`, and where the next argument starts (-1 when it runs past the end).
QByteArray stringAt(const QByteArray &data, qsizetype at, qsizetype *next)
{
    const quint32 length = uintAt(data, at);
    // Widened before adding, so that on 64-bit a huge length cannot wrap to a small one and pass
    // the bounds check. A length of 18 gives 20.
    const qsizetype padded = (qsizetype(length) + 3) & ~qsizetype(3);
    if (length == 0 || at + 4 + padded > data.size()) {
        *next = -1;
        return {};
    }
    *next = at + 4 + padded;
    return data.mid(at + 4, length - 1);
}

QString compositorSocket()
{
    const QString display = qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0"));
    if (QDir::isAbsolutePath(display))
        return display;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(display);
}

} // namespace

WaylandActivationTokenRequest::WaylandActivationTokenRequest(QString appId, QObject *parent)
    : QObject(parent), m_appId(std::move(appId))
{
}

WaylandActivationTokenRequest::~WaylandActivationTokenRequest() = default;

void WaylandActivationTokenRequest::start()
{
    const QString socket = compositorSocket();
    if (socket.isEmpty()) {
        // Deferred to the event loop, so that finished is not emitted from inside start().
        QTimer::singleShot(0, this, [this] { finish({}); });
        return;
    }
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] { finish({}); });
    // One limit for the whole exchange, not just for connecting.
    m_deadline->start(2000);
    m_stream = new LocalStream(this);
    connect(m_stream, &LocalStream::connected, this, [this] {
        QByteArray registry;
        appendUint(registry, registryId);
        send(displayId, 1, registry); // get_registry
        QByteArray sync;
        appendUint(sync, syncId);
        send(displayId, 0, sync); // sync: its done comes after every global
    });
    connect(m_stream, &LocalStream::readyRead, this, &WaylandActivationTokenRequest::onReadable);
    connect(m_stream, &LocalStream::failed, this, [this] { finish({}); });
    connect(m_stream, &LocalStream::disconnected, this, [this] { finish({}); });
    m_stream->connectTo(socket);
}

void WaylandActivationTokenRequest::send(quint32 object, quint16 opcode,
                                         const QByteArray &arguments)
{
    QByteArray message;
    appendUint(message, object);
    // The upper half is the message size with its 8-byte header, the lower half the opcode:
    // get_registry with one argument gives 12 << 16 | 1.
    appendUint(message, (quint32(8 + arguments.size()) << 16) | opcode);
    message.append(arguments);
    m_stream->write(message);
}

void WaylandActivationTokenRequest::onReadable()
{
    m_in += m_stream->readAll();
    // handle() may finish the request midway; the messages left in the buffer are then ignored.
    while (!m_done && m_in.size() >= 8) {
        const quint32 object = uintAt(m_in, 0);
        const quint32 word = uintAt(m_in, 4);
        const qsizetype size = qsizetype(word >> 16);
        // A size of 0 would remove nothing from the buffer and loop forever.
        if (size < 8 || size % 4) {
            finish({});
            return;
        }
        // An incomplete message stays in m_in until more bytes arrive.
        if (m_in.size() < size)
            return;
        const QByteArray arguments = m_in.mid(8, size - 8);
        m_in.remove(0, size);
        handle(object, quint16(word & 0xffff), arguments);
    }
}

void WaylandActivationTokenRequest::handle(quint32 object, quint16 opcode,
                                           const QByteArray &arguments)
{
    if (object == displayId && opcode == 0) { // error
        finish({});
    } else if (object == registryId && opcode == 0) { // global: name, interface, version
        qsizetype next = 0;
        if (stringAt(arguments, 4, &next) == "xdg_activation_v1" && next > 0)
            m_activationName = uintAt(arguments, 0);
    } else if (object == syncId && opcode == 0 && !m_asked) { // every global is known
        if (m_activationName == 0) {
            finish({});
            return;
        }
        m_asked = true;
        QByteArray bind;
        appendUint(bind, m_activationName);
        appendString(bind, QByteArrayLiteral("xdg_activation_v1"));
        // The registry's bind takes the interface name and version before the new object's id;
        // version 1 is asked for.
        appendUint(bind, 1);
        appendUint(bind, activationId);
        send(registryId, 0, bind);
        QByteArray token;
        appendUint(token, tokenId);
        send(activationId, 1, token); // get_activation_token
        if (!m_appId.isEmpty()) {
            QByteArray appId;
            appendString(appId, m_appId.toUtf8());
            send(tokenId, 1, appId); // set_app_id
        }
        send(tokenId, 3);                          // commit
    } else if (object == tokenId && opcode == 0) { // done: the token
        qsizetype next = 0;
        const QByteArray token = stringAt(arguments, 0, &next);
        // Queued before finish(), which closes the stream once it has written what is pending.
        send(tokenId, 4);      // xdg_activation_token_v1.destroy
        send(activationId, 0); // xdg_activation_v1.destroy
        finish(next > 0 ? QString::fromUtf8(token) : QString());
    }
}

void WaylandActivationTokenRequest::finish(const QString &token)
{
    if (m_done)
        return;
    // Set before closing, since a disconnect or a late timeout calls finish() again.
    m_done = true;
    if (m_deadline)
        m_deadline->stop();
    if (m_stream)
        m_stream->closeAfterWriting();
    Q_EMIT finished(token);
}

} // namespace merlon
