// Text keys to text values in the user's keychain, under one fixed service name.
//
// read() gives std::nullopt for an absent key; write() replaces the value; remove() deletes the
// entry, and removing an absent key is not an error. All three throw SecureStoreError with the
// keychain's own text when the keychain fails (locked, no service, access denied).
#pragma once

#include "merlon_channels_export.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace merlon {

class MERLON_CHANNELS_EXPORT SecureStoreError : public std::exception {
public:
    explicit SecureStoreError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

class MERLON_CHANNELS_EXPORT SecureStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SecureStore() override = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;

    // A hint that `key` is about to be read: a store whose reads wait on another process may
    // start this one now, so that the read() that follows soon finds it done or under way. It
    // changes no answer: a write or remove of the key in between, or a read that comes late,
    // reads afresh. Never throws.
    virtual void readAhead(const QString &key) { Q_UNUSED(key); }

    // Why this store can keep nothing on this machine, as a French text that says what the user
    // can do; empty while it works and before its first use. availabilityChanged() fires when
    // it changes.
    [[nodiscard]] virtual QString unavailableReason() const { return {}; }

    // Asks again whether this store can keep anything, after it could not: the user may have
    // started a keyring or chosen another store since. availabilityChanged() fires when the
    // answer changes. Never throws.
    virtual QCoro::Task<void> checkAgain() { co_return; }

Q_SIGNALS:
    void availabilityChanged();
};

} // namespace merlon
