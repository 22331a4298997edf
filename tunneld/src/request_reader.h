// Reading requests from one client of the control socket: the line framing
// and the JSON check, apart from any socket so they can be tested and fuzzed.
//
// RequestReader buffers at most maxLineBytes of one line. A line that grows
// past that is never cut into pieces: the reader reports TooLong once and from
// then on takes nothing more from this client (the server answers once and
// closes the connection), so the tail of an over-long line can never run as a
// request of its own.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <variant>

namespace tunneld {

class RequestReader {
public:
    explicit RequestReader(qsizetype maxLineBytes) : m_max(maxLineBytes) {}

    enum class Status { Line, NeedMore, TooLong };

    // Takes as many of the bytes as there is room for (see room()) and returns
    // how many it took; the caller leaves the rest in the socket until next()
    // has made room. Once TooLong was reported it swallows everything.
    qsizetype feed(QByteArrayView bytes);
    // How many bytes feed() takes now: at least 1 after next() said NeedMore.
    [[nodiscard]] qsizetype room() const { return m_tooLong ? 0 : m_max + 1 - m_buffer.size(); }
    // The next complete line, without its '\n' and surrounding blanks, in
    // `line` (Status::Line); NeedMore when no complete line is buffered;
    // TooLong when the current line is over the limit (then always TooLong).
    [[nodiscard]] Status next(QByteArray &line);
    [[nodiscard]] qsizetype buffered() const { return m_buffer.size(); }

private:
    qsizetype m_max;
    QByteArray m_buffer;
    qsizetype m_scanned = 0; // bytes of m_buffer already known to hold no '\n'
    bool m_tooLong = false;
};

// One request line, checked: a JSON object with an integer "id" and a string
// "op" (empty when absent or not a string; the caller answers "Unknown op").
struct Request {
    QJsonValue id;
    QString op;
    QJsonObject fields;
};

// The request, or the error text to send back with "id": null.
[[nodiscard]] std::variant<Request, QString> parseRequest(const QByteArray &line);

// A client-supplied text made safe for one log line: control characters and
// other invisible formatting become \n, \t, \xNN or \u{NNNN} escapes, a
// backslash is doubled, and anything past maxChars is cut with an ellipsis.
[[nodiscard]] QString escapeForLog(const QString &text, qsizetype maxChars = 120);

} // namespace tunneld
