/*
 * Carries method calls between two sides as CBOR bytes. A channel encodes the call, the messenger
 * looks up the handler by channel name on a later event loop turn, and the handler's answer
 * travels back as a tagged array that settles the caller's Deferred. Failures along the way become
 * exceptions at the awaiting caller: an error reply, an unknown method, an absent handler or
 * undecodable bytes. A handler must answer, at once or later, because an unanswered call stays
 * pending.
 */
#include "method_channel.h"

#include <QCborArray>
#include <QCborMap>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

namespace merlon::engine {

namespace {
// These numbers are the first element of each encoded reply, so the encoders and decodeReply()
// must agree on them.
enum ReplyTag : int { TagSuccess = 0, TagError = 1, TagNotImplemented = 2 };
}

// The text is built here because what() hands out a pointer into it, which stays valid as long as
// the exception does. It reads the members, since the parameters have been moved from. Code
// "denied" without a message gives "PlatformException(denied, null)".
PlatformException::PlatformException(QString code, std::optional<QString> message,
                                     QCborValue details)
    : m_code(std::move(code)), m_message(std::move(message)), m_details(std::move(details))
{
    m_text = QStringLiteral("PlatformException(%1, %2)")
                 .arg(m_code, m_message.value_or(QStringLiteral("null")))
                 .toUtf8();
}

NotImplementedException::NotImplementedException(QString channel, QString method)
    : m_text(QStringLiteral("Method %1 is not implemented on channel %2")
                 .arg(method, channel)
                 .toUtf8())
{
}

// The channel name is copied into m_channel, not moved, because the text that follows still needs
// it.
MissingHandlerException::MissingHandlerException(QString channel, QString method)
    : m_channel(channel),
      m_text(QStringLiteral("No handler for method %1 on channel %2").arg(method, channel).toUtf8())
{
}

namespace codec {

// A method "connect" without arguments is encoded as the map {"method": "connect", "args": null}.
QByteArray encodeMethodCall(const MethodCall &call)
{
    QCborMap map;
    map.insert(QStringLiteral("method"), call.method);
    map.insert(QStringLiteral("args"), call.arguments);
    return QCborValue(map).toCbor();
}

MethodCall decodeMethodCall(const QByteArray &bytes)
{
    QCborParserError err;
    const QCborValue v = QCborValue::fromCbor(bytes, &err);
    if (err.error != QCborError::NoError || !v.isMap())
        throw std::invalid_argument("malformed method call");
    const QCborMap map = v.toMap();
    const QCborValue method = map.value(QStringLiteral("method"));
    if (!method.isString())
        throw std::invalid_argument("method call without a method name");
    // A call without "args" is accepted; its arguments are then undefined, which differs from the
    // null that MethodChannel sends by default.
    return MethodCall{method.toString(), map.value(QStringLiteral("args"))};
}

QByteArray encodeSuccess(const QCborValue &value)
{
    return QCborValue(QCborArray{TagSuccess, value}).toCbor();
}

// Gives [1, code, message, details]. An absent message is written as null, which decodeReply()
// turns back into std::nullopt, so it stays distinct from an empty message.
QByteArray encodeError(const QString &code, const std::optional<QString> &message,
                       const QCborValue &details)
{
    return QCborValue(QCborArray{TagError, code,
                                 message ? QCborValue(*message) : QCborValue(nullptr), details})
        .toCbor();
}

QByteArray encodeNotImplemented() { return QCborValue(QCborArray{TagNotImplemented}).toCbor(); }

MethodReply decodeReply(const QByteArray &bytes)
{
    QCborParserError err;
    const QCborValue v = QCborValue::fromCbor(bytes, &err);
    if (err.error != QCborError::NoError || !v.isArray() || v.toArray().isEmpty())
        throw std::invalid_argument("malformed reply");
    const QCborArray a = v.toArray();
    MethodReply r;
    // A first element that is not a number, such as a string, yields -1, matches no tag and ends
    // in the default branch.
    switch (a.at(0).toInteger(-1)) {
    case TagSuccess:
        r.kind = MethodReply::Kind::Success;
        // at() gives an undefined value past the end, so the array [0] decodes as a success with
        // an undefined value.
        r.value = a.at(1);
        return r;
    case TagError:
        if (!a.at(1).isString())
            throw std::invalid_argument("error reply without a code");
        r.kind = MethodReply::Kind::Error;
        r.code = a.at(1).toString();
        if (a.at(2).isString())
            r.message = a.at(2).toString();
        r.details = a.at(3);
        return r;
    case TagNotImplemented:
        r.kind = MethodReply::Kind::NotImplemented;
        return r;
    default:
        throw std::invalid_argument("unknown reply kind");
    }
}

} // namespace codec

BinaryMessenger::BinaryMessenger(QObject *parent) : QObject(parent) {}

void BinaryMessenger::setMessageHandler(const QString &channel, Handler handler)
{
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool BinaryMessenger::hasHandler(const QString &channel) const
{
    return m_handlers.contains(channel);
}

// The message and the response callback are copied into the timer's lambda, so the caller may drop
// its own. If the messenger is destroyed before the turn comes, the timer never fires and response
// is not called.
void BinaryMessenger::send(const QString &channel, const QByteArray &message, ResponseFn response)
{
    QPointer<BinaryMessenger> self(this);
    QTimer::singleShot(0, this, [self, channel, message, response = std::move(response)]() {
        // The lookup happens at delivery, so a handler installed after send() but before that turn
        // still gets the message.
        const auto it = self->m_handlers.constFind(channel);
        if (it == self->m_handlers.constEnd()) {
            response(std::nullopt);
            return;
        }
        const Handler handler = it.value(); // copy: the handler may replace itself
        // Shared through a pointer because std::function copies its captures: every copy of the
        // reply function must see the same flag.
        auto answered = std::make_shared<bool>(false);
        handler(message, [answered, response](const QByteArray &reply) {
            if (std::exchange(*answered, true))
                return;
            // Runs inside the handler's own call to reply. A coroutine waiting on the result
            // resumes there, before the handler regains control.
            response(reply);
        });
    });
}

// Handlers receive this object by value, so the flag is shared between copies; an answer through
// one copy blocks the others.
MethodResult::MethodResult(BinaryMessenger::ReplyFn reply)
    : m_reply(std::move(reply)), m_answered(std::make_shared<bool>(false))
{
}

void MethodResult::send(const QByteArray &bytes) const
{
    if (std::exchange(*m_answered, true))
        return;
    m_reply(bytes);
}

void MethodResult::success(const QCborValue &value) const { send(codec::encodeSuccess(value)); }

void MethodResult::error(const QString &code, const std::optional<QString> &message,
                         const QCborValue &details) const
{
    send(codec::encodeError(code, message, details));
}

void MethodResult::notImplemented() const { send(codec::encodeNotImplemented()); }

// The messenger is not owned and must outlive the use of the channel.
MethodChannel::MethodChannel(BinaryMessenger *messenger, QString name)
    : m_messenger(messenger), m_name(std::move(name))
{
}

Deferred<QCborValue> MethodChannel::call(const QString &method, const QCborValue &arguments) const
{
    Deferred<QCborValue> result;
    // The callback captures copies and not this, so the channel object may go away while a reply
    // is pending.
    const QString channel = m_name;
    m_messenger->send(
        channel, codec::encodeMethodCall({method, arguments}),
        [result, channel, method](std::optional<QByteArray> bytes) mutable {
            // No bytes means that nobody handles the channel; an unknown method instead arrives as
            // a normal reply with its own tag.
            if (!bytes) {
                result.reject(MissingHandlerException(channel, method));
                return;
            }
            try {
                const MethodReply reply = codec::decodeReply(*bytes);
                switch (reply.kind) {
                case MethodReply::Kind::Success:
                    result.resolve(reply.value);
                    break;
                case MethodReply::Kind::Error:
                    result.reject(PlatformException(reply.code, reply.message, reply.details));
                    break;
                case MethodReply::Kind::NotImplemented:
                    result.reject(NotImplementedException(channel, method));
                    break;
                }
            } catch (const std::invalid_argument &) {
                // Without this the Deferred would never settle and the caller would wait on a
                // reply that had already arrived.
                result.reject(PlatformException(QStringLiteral("malformed-reply"),
                                                QStringLiteral("The reply could not be decoded"),
                                                QCborValue(nullptr)));
            }
        });
    return result;
}

QCoro::Task<QCborValue> MethodChannel::invokeMethod(const QString &method,
                                                    const QCborValue &arguments) const
{
    // QCoro tasks start at once, so the reference parameters are read by call() before the first
    // suspension and need not outlive it.
    co_return co_await call(method, arguments);
}

void MethodChannel::setMethodCallHandler(CallHandler handler) const
{
    // An empty handler must be caught here. Wrapped in the lambda below it would look non-empty to
    // the messenger, which would then keep the channel registered.
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    m_messenger->setMessageHandler(
        m_name, [handler = std::move(handler)](const QByteArray &message,
                                                BinaryMessenger::ReplyFn reply) {
            // Created before decoding, so that a malformed call can be answered too; the caller
            // sees it as a PlatformException with code "malformed-call".
            MethodResult result(std::move(reply));
            MethodCall call;
            try {
                call = codec::decodeMethodCall(message);
            } catch (const std::invalid_argument &) {
                result.error(QStringLiteral("malformed-call"),
                             QStringLiteral("The call could not be decoded"));
                return;
            }
            // The handler may keep its copy of result and answer later, but call is a local, so it
            // must copy what it needs after returning.
            handler(call, result);
        });
}

} // namespace merlon::engine
