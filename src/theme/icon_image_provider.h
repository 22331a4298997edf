// Serves the app's monochrome icons (assets/icons/<name>.svg, rendered to PNG masks at build
// time: see theme.cmake and renditions.h) tinted to one colour, for
// QML Image sources of the form "image://merlonicon/<AARRGGBB hex>/<name>".
// The icon's own colours are ignored: its alpha becomes the mask of the tint, so the result
// looks the same under every renderer (the software renderer has no colour effects).
#pragma once

#include <QColor>
#include <QQuickImageProvider>
#include <QString>

namespace merlon {

class IconImageProvider : public QQuickImageProvider {
public:
    static constexpr auto providerId = "merlonicon";

    IconImageProvider();

    // The image URL of an icon tinted to a colour ("image://merlonicon/ffff7a00/settings").
    [[nodiscard]] static QString url(const QString &name, const QColor &colour);

    // Renders the icon at the requested size (24x24 when none is asked); an unknown icon or a
    // malformed id gives a null image (QML then logs the failed load).
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace merlon
