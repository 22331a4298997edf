// Pictures the build renders at several sizes (src/theme/theme.cmake): beside "name.png" lie
// "name.<pixels>.png", square renditions at the sizes the screens draw it at, and the folder's
// "renditions.index" lists them ("name 18 24 …" per line). Decoding the one
// that fits avoids both a large decode and a smooth scaling at every start; a size without a
// rendition is scaled down from the next larger one.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace merlon {

// The picture at `path` ("…/name.png") at exactly `wanted` pixels: read from the smallest
// rendition at least that large, else from `path` itself (the original, larger than its
// renditions) or, without it, the largest rendition; scaled smoothly when the file's size
// differs. Null when nothing can be read. Reads in
// the format the file name says, without probing, which would load every image plug-in.
[[nodiscard]] QImage readAtSize(const QString &path, QSize wanted);

// The file readAtSize reads for `wanted` pixels: a rendition, or `path` itself.
[[nodiscard]] QString renditionPath(const QString &path, QSize wanted);

// Whether `path` is a picture readAtSize can read (its header only is read).
[[nodiscard]] bool isReadablePicture(const QString &path);

} // namespace merlon
