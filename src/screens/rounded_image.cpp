#include "rounded_image.h"

#include "renditions.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace merlon {

RoundedImage::RoundedImage(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

namespace {

// Read in the format the file name says, without probing: probing loads every image-format
// plug-in Qt has, which the first screen does not need.
void prepare(QImageReader &reader, const QString &path)
{
    reader.setFileName(path);
    reader.setFormat(QFileInfo(path).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
}

} // namespace

void RoundedImage::setSource(const QUrl &source)
{
    if (m_source == source)
        return;
    m_source = source;
    m_path.clear();
    if (source.scheme() == QLatin1String("qrc"))
        m_path = QLatin1Char(':') + source.path();
    else if (source.isLocalFile())
        m_path = source.toLocalFile();
    m_image = QImage();
    m_sourceSize = QSize();
    if (!m_path.isEmpty() && QFile::exists(m_path)) {
        QImageReader reader;
        prepare(reader, m_path);
        m_sourceSize = reader.size();   // the header only
        if (m_sourceSize.isValid() && !reader.canRead())
            m_sourceSize = QSize();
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
    if (!m_sourceSize.isValid())
        return;
    const QRectF bounds = boundingRect();
    const qreal ratio = painter->device()->devicePixelRatio();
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
