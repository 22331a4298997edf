#include "rounded_image.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace merlon {

RoundedImage::RoundedImage(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void RoundedImage::setSource(const QUrl &source)
{
    if (m_source == source)
        return;
    m_source = source;
    QString path;
    if (source.scheme() == QLatin1String("qrc"))
        path = QLatin1Char(':') + source.path();
    else if (source.isLocalFile())
        path = source.toLocalFile();
    m_image = QImage();
    if (!path.isEmpty()) {
        // Read in the format the file name says, without probing: probing loads every
        // image-format plug-in Qt has, which the first screen does not need.
        QImageReader reader(path, QFileInfo(path).suffix().toLatin1());
        reader.setAutoDetectImageFormat(false);
        m_image = reader.read();
    }
    Q_EMIT sourceChanged();
    update();
}

void RoundedImage::setRadius(qreal radius)
{
    if (qFuzzyCompare(m_radius, radius))
        return;
    m_radius = radius;
    Q_EMIT radiusChanged();
    update();
}

void RoundedImage::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    const QRectF bounds = boundingRect();
    QPainterPath clip;
    clip.addRoundedRect(bounds, m_radius, m_radius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(clip);
    painter->drawImage(bounds, m_image);
}

} // namespace merlon
