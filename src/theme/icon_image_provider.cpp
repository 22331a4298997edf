/*
 * Turns an icon id into a tinted picture. url() writes the id, and requestImage() has parseId()
 * split it again before it reads the mask and paints the tint through its alpha. Only a name that
 * passed parseId() goes into the resource path, and nothing is kept between requests.
 */
#include "icon_image_provider.h"

#include "renditions.h"

#include <QPainter>

namespace merlon {

namespace {
constexpr int kDefaultSize = 24;

// An id is "AARRGGBB/name": eight hex digits, then a name of a-z, 0-9 and '-'. Checked by hand
// rather than with a regular expression, which would load and JIT-compile PCRE2 for the first
// screen's icons.
bool parseId(QStringView id, QRgb *tint, QStringView *name)
{
    constexpr qsizetype kTintDigits = 8;
    // The length test runs first, so at(8) is in range and the name is never empty: "ffff7a00/"
    // has 9 characters and is refused.
    if (id.size() <= kTintDigits + 1 || id.at(kTintDigits) != u'/')
        return false;
    const QStringView hex = id.first(kTintDigits);
    for (QChar c : hex) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')))
            return false;
    }
    const QStringView rest = id.sliced(kTintDigits + 1);
    for (QChar c : rest) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-'))
            return false;
    }
    *tint = hex.toUInt(nullptr, 16);
    *name = rest;
    return true;
}
}

IconImageProvider::IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QString IconImageProvider::url(const QString &name, const QColor &colour)
{
    // number() drops leading zeros; padding turns "ff7a00" back into "00ff7a00", the eight digits
    // parseId() needs.
    return QStringLiteral("image://%1/%2/%3")
        .arg(QLatin1String(providerId), QString::number(colour.rgba(), 16).rightJustified(8, u'0'), name);
}

QImage IconImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QRgb rgba = 0;
    QStringView name;
    if (!parseId(id, &rgba, &name))
        return {};
    const QColor tint = QColor::fromRgba(rgba);

    // Each side falls back alone: 48x0 becomes 48x24.
    const QSize target(requestedSize.width() > 0 ? requestedSize.width() : kDefaultSize,
                       requestedSize.height() > 0 ? requestedSize.height() : kDefaultSize);
    const QImage mask = readAtSize(QStringLiteral(":/Merlon/assets/icons/%1.png").arg(name), target);
    if (mask.isNull())
        return {};

    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which the mask would blend with.
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawImage(0, 0, mask);
    // SourceIn scales the tint by the alpha already drawn, replacing the mask's colours.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), tint);
    painter.end();

    if (size)
        *size = tinted.size();
    return tinted;
}

} // namespace merlon
