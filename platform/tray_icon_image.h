// The picture the tray shows: the product's coloured icon, read from the application's assets.
//
// The tray is asked for a "template" image, a single-colour shape that the system tints to suit
// its bar. No Linux tray tints anything: a shape filled with one fixed colour vanishes on either a
// dark or a light panel, and the icon asset is a full square tile whose alpha holds no shape at
// all. So every tray here shows the icon in its own colours, an orange tile bearing a white shield,
// which reads on both kinds of panel.
#pragma once

#include <QImage>
#include <QString>

namespace merlon {

// The icon of `assetKey` (a key of the application's resources) at `size` pixels square, as
// premultiplied ARGB32. Throws std::runtime_error when the asset cannot be read.
QImage trayIconImage(const QString &assetKey, int size);

} // namespace merlon
