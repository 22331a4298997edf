// Pixel checks of a tray icon as a panel shows it: composed over the panel's colour, does it show
// the product's logo, and does it stand out from the panel?
#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cmath>

namespace merlon::test {

// `icon` drawn over a plain panel of `panel` colour, the size of the icon.
inline QImage onPanel(const QImage &icon, const QColor &panel)
{
    QImage shown(icon.size(), QImage::Format_RGB32);
    shown.fill(panel);
    QPainter p(&shown);
    p.drawImage(0, 0, icon);
    p.end();
    return shown;
}

inline double colourDistance(QRgb a, QRgb b)
{
    const double dr = qRed(a) - qRed(b), dg = qGreen(a) - qGreen(b), db = qBlue(a) - qBlue(b);
    return std::sqrt(dr * dr + dg * dg + db * db);
}

struct TrayIconCheck {
    double meanDifferenceFromLogo =
        0;                  // mean per-pixel colour distance to the logo on the same panel
    double standingOut = 0; // share of pixels clearly unlike the panel (distance > 60)
};

// Compares `icon` over `panel` with `logo` (the product's logo, any size) drawn at the icon's size
// over the same panel.
inline TrayIconCheck checkTrayIcon(const QImage &icon, const QImage &logo, const QColor &panel)
{
    const QImage shown = onPanel(icon, panel);
    const QImage expected =
        onPanel(logo.scaled(icon.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation), panel);
    double difference = 0;
    int unlikePanel = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            difference += colourDistance(shown.pixel(x, y), expected.pixel(x, y));
            if (colourDistance(shown.pixel(x, y), panel.rgb()) > 60)
                ++unlikePanel;
        }
    }
    const double pixels = double(shown.width()) * shown.height();
    return {difference / pixels, unlikePanel / pixels};
}

// Saves `icon` over `panel`, enlarged eight times without smoothing, for people to look at.
inline void saveTrayShot(const QImage &icon, const QColor &panel, const QString &name)
{
    const QString dir = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    onPanel(icon, panel)
        .scaled(icon.size() * 8)
        .save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

} // namespace merlon::test
