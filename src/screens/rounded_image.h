// An image drawn with rounded corners, for the product logo. Painted with QPainter so the
// corners are cut under every renderer (the software renderer has no shader effects). The
// picture is decoded at the size it is drawn at, in device pixels: the logo's file serves the
// largest screen, and a title bar's small copy should not hold its full size in memory.
#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QQuickPaintedItem>
#include <QUrl>

namespace merlon {

class RoundedImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A qrc:/ or file: URL of the image.
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    // Whether the image could be read.
    Q_PROPERTY(bool ready READ ready NOTIFY sourceChanged)
public:
    explicit RoundedImage(QQuickItem *parent = nullptr);

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    bool ready() const { return m_readable; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void sourceChanged();
    void radiusChanged();

private:
    QUrl m_source;
    QString m_path;
    bool m_readable = false;   // from the file's header
    QImage m_image;       // decoded at the last painted size
    qreal m_radius = 0;
};

} // namespace merlon
