#include "line_breaks.h"

#include <QList>

namespace merlon {

namespace {

bool isNameChar(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
}

} // namespace

QString keepCommandsWhole(const QString &text)
{
    // Most texts hold no hyphen at all (the VPN screen binds every message through here).
    if (!text.contains(QLatin1Char('-')))
        return text;
    constexpr QChar opening(0x00AB);
    constexpr QChar closing(0x00BB);
    // The word joiner forbids a break on either side of it and draws nothing. (The no-break
    // hyphen, U+2011, would do as well, but the theme's font has no glyph for it and another
    // font's hyphen would show in the middle of the command.)
    constexpr QChar wordJoiner(0x2060);
    // The product's own names ("merlon-vpn", "merlon-tunneld"), wherever they stand.
    QList<bool> inName(text.size(), false);
    const QLatin1String prefix("merlon-");
    for (qsizetype at = text.indexOf(prefix); at >= 0; at = text.indexOf(prefix, at + 1)) {
        if (at > 0 && (text.at(at - 1).isLetterOrNumber() || text.at(at - 1) == QLatin1Char('-')))
            continue;
        for (qsizetype i = at; i < text.size() && isNameChar(text.at(i)); ++i)
            inName[i] = true;
    }
    QString out;
    out.reserve(text.size() + 8);
    bool inside = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == opening)
            inside = true;
        else if (c == closing)
            inside = false;
        out += c;
        // (Not after a name's last hyphen, should a sentence go on with one.)
        if (c == QLatin1Char('-') &&
            (inside || (inName.at(i) && i + 1 < text.size() && inName.at(i + 1))))
            out += wordJoiner;
    }
    return out;
}

} // namespace merlon
