// Errors that carry one text for the user.
//
// Every failure the product raises on purpose derives from MerlonError; its text form, what()
// and message(), is the message alone, with no class name or prefix. Screens show
// errorText() of whatever they caught.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace merlon {

class MerlonError : public std::exception {
public:
    explicit MerlonError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The text form of a caught error: the message of the product's own errors, what() of any
// other standard exception.
QString errorText(std::exception_ptr error);
QString errorText(const std::exception &error);

} // namespace merlon
