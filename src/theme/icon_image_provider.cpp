#include "icon_image_provider.h"

#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>

namespace merlon {

namespace {
constexpr int kDefaultSize = 24;
}

IconImageProvider::IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QString IconImageProvider::url(const QString &name, const QColor &colour)
{
    return QStringLiteral("image://%1/%2/%3")
        .arg(QLatin1String(providerId), QString::number(colour.rgba(), 16).rightJustified(8, u'0'), name);
}

QImage IconImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9a-fA-F]{8})/([a-z0-9-]+)$"));
    const auto match = pattern.match(id);
    if (!match.hasMatch())
        return {};
    const QColor tint = QColor::fromRgba(match.captured(1).toUInt(nullptr, 16));

    QImageReader reader(QStringLiteral(":/Merlon/assets/icons/%1.svg").arg(match.captured(2)));
    const QSize target(requestedSize.width() > 0 ? requestedSize.width() : kDefaultSize,
                       requestedSize.height() > 0 ? requestedSize.height() : kDefaultSize);
    reader.setScaledSize(target);
    QImage mask = reader.read();
    if (mask.isNull())
        return {};

    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawImage(0, 0, mask);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), tint);
    painter.end();

    if (size)
        *size = tinted.size();
    return tinted;
}

} // namespace merlon
