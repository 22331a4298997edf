#include "line_breaks.h"

namespace merlon {

QString keepCommandsWhole(const QString &text)
{
    constexpr QChar opening(0x00AB);
    constexpr QChar closing(0x00BB);
    // The word joiner forbids a break on either side of it and draws nothing. (The no-break
    // hyphen, U+2011, would do as well, but the theme's font has no glyph for it and another
    // font's hyphen would show in the middle of the command.)
    constexpr QChar wordJoiner(0x2060);
    QString out;
    out.reserve(text.size() + 8);
    bool inside = false;
    for (const QChar c : text) {
        if (c == opening)
            inside = true;
        else if (c == closing)
            inside = false;
        out += c;
        if (inside && c == QLatin1Char('-'))
            out += wordJoiner;
    }
    return out;
}

} // namespace merlon
