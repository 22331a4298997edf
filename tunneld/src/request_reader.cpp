/*
 * Splits a client's byte stream into bounded lines, checks a line as a JSON request, and escapes
 * text for the log. The caller alternates feed() and next(), calling next() until it stops
 * returning lines, then passes each line to parseRequest(). The buffer, the scan position and the
 * too-long flag carry over between calls; the two free functions keep no state.
 */
#include "request_reader.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace tunneld {

qsizetype RequestReader::feed(QByteArrayView bytes)
{
    if (m_tooLong)
        return bytes.size();
    // At most one byte beyond the limit is kept: enough to know it was crossed.
    const qsizetype take = std::min(bytes.size(), room());
    m_buffer.append(bytes.first(take));
    return take;
}

RequestReader::Status RequestReader::next(QByteArray &line)
{
    if (m_tooLong)
        return Status::TooLong;
    // Resumes where the last search ended, so a long line arriving in small pieces is not searched
    // from its start each time.
    const qsizetype nl = m_buffer.indexOf('\n', m_scanned);
    if (nl < 0) {
        m_scanned = m_buffer.size();
        // With a limit of 10, ten bytes without a newline may still become a valid line; the
        // eleventh settles it.
        if (m_buffer.size() > m_max) {
            m_tooLong = true;
            m_buffer.clear();
            return Status::TooLong;
        }
        return Status::NeedMore;
    }
    if (nl > m_max) {
        m_tooLong = true;
        m_buffer.clear();
        return Status::TooLong;
    }
    line = m_buffer.left(nl).trimmed();
    m_buffer.remove(0, nl + 1);
    // The bytes behind the removed line have not been searched yet, and further complete lines may
    // be among them.
    m_scanned = 0;
    return Status::Line;
}

std::variant<Request, QString> parseRequest(const QByteArray &line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return QStringLiteral("Request is not a JSON object.");
    Request r;
    r.fields = doc.object();
    r.id = r.fields.value(u"id");
    // 3 and 3.0 pass, 3.5 does not. Infinity equals its own floor, hence the separate finiteness
    // test.
    if (!r.id.isDouble() || std::floor(r.id.toDouble()) != r.id.toDouble() || !std::isfinite(r.id.toDouble()))
        return QStringLiteral("Request needs an integer \"id\".");
    r.op = r.fields.value(u"op").toString();
    return r;
}

QString escapeForLog(const QString &text, qsizetype maxChars)
{
    QString out;
    out.reserve(std::min(text.size(), maxChars) + 8);
    // Counts input characters, not output: with maxChars 2, three newlines become two \n escapes
    // and the ellipsis.
    qsizetype shown = 0;
    for (QChar c : text) {
        if (shown >= maxChars) {
            out += QStringLiteral("…");
            break;
        }
        ++shown;
        switch (c.unicode()) {
        case '\n': out += QStringLiteral("\\n"); continue;
        case '\r': out += QStringLiteral("\\r"); continue;
        case '\t': out += QStringLiteral("\\t"); continue;
        case '\\': out += QStringLiteral("\\\\"); continue;
        default: break;
        }
        // The loop sees UTF-16 units, so a character outside the basic plane is written as two
        // surrogate escapes.
        const auto cat = c.category();
        if (cat == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else if (cat == QChar::Other_Format || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph
                 || cat == QChar::Other_Surrogate || cat == QChar::Other_NotAssigned)
            out += QStringLiteral("\\u{%1}").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace tunneld
