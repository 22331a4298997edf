#include "renditions.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QMutex>

#include <algorithm>

namespace merlon {

namespace {

// The index the build writes beside renditions ("renditions.index": one line per picture, its
// name then its sizes), read once per folder. Listing the folder instead cost more than
// decoding the picture: the icons' folder holds every icon at every size.
constexpr qint64 maxIndexBytes = 64 * 1024;

QList<int> renditionSizes(const QString &dir, const QString &stem)
{
    static QMutex mutex; // image providers may run on Qt Quick's loader thread
    static QHash<QString, QHash<QString, QList<int>>> indexes;
    const QMutexLocker lock(&mutex);
    auto found = indexes.constFind(dir);
    if (found == indexes.cend()) {
        QHash<QString, QList<int>> index;
        QFile file(dir + QLatin1String("/renditions.index"));
        if (file.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = file.read(maxIndexBytes).split('\n');
            for (const QByteArray &line : lines) {
                const QList<QByteArray> words = line.simplified().split(' ');
                QList<int> sizes;
                for (qsizetype i = 1; i < words.size(); ++i) {
                    bool ok = false;
                    const int pixels = words[i].toInt(&ok);
                    if (ok && pixels > 0)
                        sizes.append(pixels);
                }
                std::sort(sizes.begin(), sizes.end());
                if (!words.first().isEmpty() && !sizes.isEmpty())
                    index.insert(QString::fromUtf8(words.first()), sizes);
            }
        }
        found = indexes.insert(dir, index);
    }
    return found->value(stem);
}

// A reader of `path` in the format its name says; false when there is no such file.
bool open(QImageReader &reader, const QString &path)
{
    if (!QFile::exists(path))
        return false;
    reader.setFileName(path);
    reader.setFormat(QFileInfo(path).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return true;
}

} // namespace

QString renditionPath(const QString &path, QSize wanted)
{
    const QFileInfo file(path);
    const QString stem = file.completeBaseName();
    const QString dir = file.path();
    const QList<int> sizes = renditionSizes(dir, stem);
    if (sizes.isEmpty())
        return path;
    const int needed = std::max(wanted.width(), wanted.height());
    const auto fits = std::lower_bound(sizes.cbegin(), sizes.cend(), needed);
    if (fits == sizes.cend() && QFile::exists(path))
        return path;
    const int pixels = fits != sizes.cend() ? *fits : sizes.last();
    return QStringLiteral("%1/%2.%3.png").arg(dir, stem).arg(pixels);
}

QImage readAtSize(const QString &path, QSize wanted)
{
    QImageReader reader;
    if (wanted.isEmpty() || !open(reader, renditionPath(path, wanted)))
        return {};
    if (reader.size() != wanted)
        reader.setScaledSize(wanted);
    return reader.read();
}

bool isReadablePicture(const QString &path)
{
    QImageReader reader;
    return open(reader, path) && reader.size().isValid() && reader.canRead();
}

} // namespace merlon
