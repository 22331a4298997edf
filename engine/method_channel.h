// Named channels between the host program and the App library.
//
// A channel carries method calls: a method name and an arguments value. A reply is one of
// success (with a value), error (code, message, details) or not implemented. Calls and replies
// are encoded to CBOR bytes on one side and decoded on the other, so the two sides never share
// a value. Messages are delivered on the event loop's next turn, never inside the caller's
// stack frame.
#pragma once

#include "deferred.h"
#include "merlon_channels_export.h"

#include <QByteArray>
#include <QCborValue>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace merlon::engine {

// The peer answered with an error reply.
class MERLON_CHANNELS_EXPORT PlatformException : public std::exception {
public:
    PlatformException(QString code, std::optional<QString> message, QCborValue details);
    const QString &code() const { return m_code; }
    const std::optional<QString> &message() const { return m_message; }
    const QCborValue &details() const { return m_details; }
    const char *what() const noexcept override { return m_text.constData(); }

private:
    QString m_code;
    std::optional<QString> m_message;
    QCborValue m_details;
    QByteArray m_text;
};

// The peer has a handler for the channel but does not know the method.
class MERLON_CHANNELS_EXPORT NotImplementedException : public std::exception {
public:
    NotImplementedException(QString channel, QString method);
    const char *what() const noexcept override { return m_text.constData(); }

private:
    QByteArray m_text;
};

// Nobody handles the channel at all. Callers that tolerate an absent peer catch exactly this.
class MERLON_CHANNELS_EXPORT MissingHandlerException : public std::exception {
public:
    MissingHandlerException(QString channel, QString method);
    const QString &channel() const { return m_channel; }
    const char *what() const noexcept override { return m_text.constData(); }

private:
    QString m_channel;
    QByteArray m_text;
};

struct MethodCall {
    QString method;
    QCborValue arguments;
};

// A decoded reply envelope.
struct MethodReply {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QCborValue value;                // Success
    QString code;                    // Error
    std::optional<QString> message;  // Error
    QCborValue details;              // Error
};

// The standard method-call encoding.
namespace codec {
MERLON_CHANNELS_EXPORT QByteArray encodeMethodCall(const MethodCall &call);
// Throws std::invalid_argument for bytes that are not a method call.
MERLON_CHANNELS_EXPORT MethodCall decodeMethodCall(const QByteArray &bytes);
MERLON_CHANNELS_EXPORT QByteArray encodeSuccess(const QCborValue &value);
MERLON_CHANNELS_EXPORT QByteArray encodeError(const QString &code,
                                            const std::optional<QString> &message,
                                            const QCborValue &details);
MERLON_CHANNELS_EXPORT QByteArray encodeNotImplemented();
// Throws std::invalid_argument for bytes that are not a reply.
MERLON_CHANNELS_EXPORT MethodReply decodeReply(const QByteArray &bytes);
} // namespace codec

// Routes encoded messages by channel name. One per engine.
class MERLON_CHANNELS_EXPORT BinaryMessenger : public QObject {
    Q_OBJECT
public:
    // `reply` must be called at most once; later calls are ignored.
    using ReplyFn = std::function<void(const QByteArray &)>;
    using Handler = std::function<void(const QByteArray &message, ReplyFn reply)>;
    // Called with the reply bytes, or with std::nullopt when the channel has no handler.
    using ResponseFn = std::function<void(std::optional<QByteArray>)>;

    explicit BinaryMessenger(QObject *parent = nullptr);

    // Installs (or, with an empty handler, removes) the handler of `channel`.
    void setMessageHandler(const QString &channel, Handler handler);
    [[nodiscard]] bool hasHandler(const QString &channel) const;
    // Delivers `message` on the next turn of the event loop.
    void send(const QString &channel, const QByteArray &message, ResponseFn response);

private:
    QHash<QString, Handler> m_handlers;
};

// One side's reply to a call; copies share the same reply, and only the first answer counts.
class MERLON_CHANNELS_EXPORT MethodResult {
public:
    explicit MethodResult(BinaryMessenger::ReplyFn reply);
    void success(const QCborValue &value = QCborValue(nullptr)) const;
    void error(const QString &code, const std::optional<QString> &message,
               const QCborValue &details = QCborValue(nullptr)) const;
    void notImplemented() const;
    [[nodiscard]] bool isAnswered() const { return *m_answered; }

private:
    void send(const QByteArray &bytes) const;
    BinaryMessenger::ReplyFn m_reply;
    std::shared_ptr<bool> m_answered;
};

class MERLON_CHANNELS_EXPORT MethodChannel {
public:
    using CallHandler = std::function<void(const MethodCall &call, MethodResult result)>;

    MethodChannel(BinaryMessenger *messenger, QString name);
    const QString &name() const { return m_name; }

    // Calls `method`; gives the success value, or throws PlatformException,
    // NotImplementedException or MissingHandlerException.
    QCoro::Task<QCborValue> invokeMethod(const QString &method,
                                         const QCborValue &arguments = QCborValue(nullptr)) const;
    // Same call, as a Deferred, for callers that wait with a time limit.
    Deferred<QCborValue> call(const QString &method,
                              const QCborValue &arguments = QCborValue(nullptr)) const;

    // Installs the handler that answers calls on this channel (empty removes it).
    void setMethodCallHandler(CallHandler handler) const;

private:
    BinaryMessenger *m_messenger;
    QString m_name;
};

} // namespace merlon::engine
