// An image drawn with rounded corners, for the product logo. Painted with QPainter so the
// corners are cut under every renderer (the software renderer has no shader effects).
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
    bool ready() const { return !m_image.isNull(); }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void sourceChanged();
    void radiusChanged();

private:
    QUrl m_source;
    QImage m_image;
    qreal m_radius = 0;
};

} // namespace merlon
