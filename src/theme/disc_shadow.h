// A round disc over its soft shadow: rings of the disc's colour, each a little wider and lighter
// than the last, lying `shadowOffset` below the disc, all painted into one image. Drawn as
// separate rounded rectangles, the software renderer would keep a full-size picture of every
// ring and of the disc (a megabyte and a half for the connection switch); this item keeps one.
// It is not a QQuickPaintedItem: that keeps its picture twice on the software renderer (its
// own, and the copy made when it paints over the one on screen). Here the picture is painted
// once per change and handed to the scene graph, which holds the only copy.
#pragma once

#include <QColor>
#include <QQmlEngine>
#include <QQuickItem>

namespace merlon {

class DiscShadow : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // The disc is centred in the item's top square (width × width); the shadow's rings are
    // centred shadowOffset lower. The item is made as wide as the widest ring and that much
    // taller than wide.
    Q_PROPERTY(qreal discDiameter READ discDiameter WRITE setDiscDiameter NOTIFY discDiameterChanged)
    Q_PROPERTY(qreal shadowOffset READ shadowOffset WRITE setShadowOffset NOTIFY shadowOffsetChanged)
    // How far the widest ring reaches beyond the disc's edge.
    Q_PROPERTY(qreal reach READ reach CONSTANT)
public:
    // Ring i (from 0) reaches kFirstSpread + i * kSpreadStep beyond the disc's edge, at an
    // opacity of kEdgeOpacity * (kRings - i) / (1 + 2 + ... + kRings): the layers add up to
    // kEdgeOpacity at the disc's edge and fade away outside it.
    static constexpr int kRings = 8;
    static constexpr qreal kFirstSpread = 3;
    static constexpr qreal kSpreadStep = 3;
    static constexpr qreal kEdgeOpacity = 0.28;

    explicit DiscShadow(QQuickItem *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    qreal discDiameter() const { return m_discDiameter; }
    void setDiscDiameter(qreal diameter);
    qreal shadowOffset() const { return m_shadowOffset; }
    void setShadowOffset(qreal offset);

    static constexpr qreal reach() { return kFirstSpread + (kRings - 1) * kSpreadStep; }

    // Paints the picture in item coordinates.
    void paint(QPainter *painter) const;

protected:
    QSGNode *updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

Q_SIGNALS:
    void colorChanged();
    void discDiameterChanged();
    void shadowOffsetChanged();

private:
    QColor m_color = Qt::black;
    qreal m_discDiameter = 0;
    qreal m_shadowOffset = 0;
    bool m_pictureDirty = true;
    void repaint();
};

} // namespace merlon
