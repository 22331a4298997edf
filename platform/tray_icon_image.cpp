#include "tray_icon_image.h"

#include <QFileInfo>
#include <QImageReader>

#include <stdexcept>

namespace merlon {

QImage trayIconImage(const QString &assetKey, int size)
{
    const QString path = QStringLiteral(":/") + assetKey;
    // Read in the format its name says, without probing: probing loads every image-format
    // plug-in Qt has, which start-up does not need.
    QImageReader reader(path, QFileInfo(path).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error(("Tray icon asset not found: " + assetKey).toStdString());
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace merlon
