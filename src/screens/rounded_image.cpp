/*
 * Paints one picture clipped to rounded corners. Setting a source turns its URL into a path and
 * checks that it can be read; the pixels are decoded in paint() and kept until the source or the
 * needed size changes.
 */
#include "rounded_image.h"

#include "renditions.h"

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
    m_path.clear();
    // As an example, qrc:/img/a.png becomes the resource path :/img/a.png. Any other scheme leaves
    // the path empty, so the item is not readable and paints nothing.
    if (source.scheme() == QLatin1String("qrc"))
        m_path = QLatin1Char(':') + source.path();
    else if (source.isLocalFile())
        m_path = source.toLocalFile();
    m_image = QImage();
    m_readable = !m_path.isEmpty() && isReadablePicture(m_path);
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
    if (!m_readable)
        return;
    const QRectF bounds = boundingRect();
    const qreal ratio = painter->device()->devicePixelRatio();
    // Bounds of 100 x 40 at a ratio of 1.5 ask for 150 x 60 pixels.
    const QSize wanted = (bounds.size() * ratio).toSize();
    if (wanted.isEmpty())
        return;
    if (m_image.size() != wanted) {
        m_image = readAtSize(m_path, wanted);
        if (m_image.isNull())
            return;
    }
    QPainterPath clip;
    clip.addRoundedRect(bounds, m_radius, m_radius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(clip);
    painter->drawImage(bounds, m_image);
}

} // namespace merlon
