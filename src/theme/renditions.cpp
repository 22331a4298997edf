#include "renditions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>

namespace merlon {

namespace {

// The sizes of "<stem>.<pixels>.png" in `dir`, ascending. Matched by hand: a name filter
// would turn into a regular expression, and load and JIT-compile PCRE2 for the first screen.
QList<int> renditionSizes(const QDir &dir, const QString &stem)
{
    QList<int> sizes;
    const QString prefix = stem + QLatin1Char('.');
    const QLatin1StringView suffix(".png");
    const QStringList names = dir.entryList(QDir::Files);
    for (const QString &name : names) {
        if (!name.startsWith(prefix) || !name.endsWith(suffix) || name.size() <= prefix.size() + suffix.size())
            continue;
        const QStringView middle = QStringView(name).sliced(prefix.size()).chopped(suffix.size());
        bool ok = false;
        const int pixels = middle.toInt(&ok);
        if (ok && pixels > 0)
            sizes.append(pixels);
    }
    std::sort(sizes.begin(), sizes.end());
    return sizes;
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
    const QDir dir = file.dir();
    const QList<int> sizes = renditionSizes(dir, stem);
    if (sizes.isEmpty())
        return path;
    const int needed = std::max(wanted.width(), wanted.height());
    const auto fits = std::lower_bound(sizes.cbegin(), sizes.cend(), needed);
    if (fits == sizes.cend() && QFile::exists(path))
        return path;
    const int pixels = fits != sizes.cend() ? *fits : sizes.last();
    return dir.filePath(QStringLiteral("%1.%2.png").arg(stem).arg(pixels));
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
