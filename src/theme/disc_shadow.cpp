/*
 * Paints a disc and its shadow into one picture and shows it through a scene graph image node. A
 * changed colour, diameter, offset or item size goes through repaint(), which marks the picture
 * stale and asks for an update. updatePaintNode() then paints it again, so several changes before
 * a frame cost one painting. A move alone keeps the existing picture.
 */
#include "disc_shadow.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include <cmath>
#include <memory>

namespace merlon {

namespace {

// The image node, and the texture it shows, which it does not own.
class PictureNode : public QSGNode {
public:
    explicit PictureNode(QSGImageNode *image) : image(image) { appendChildNode(image); }
    QSGImageNode *image;
    std::unique_ptr<QSGTexture> texture;
};

} // namespace

DiscShadow::DiscShadow(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
}

void DiscShadow::repaint()
{
    m_pictureDirty = true;
    update();
}

void DiscShadow::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        repaint();
}

QSGNode *DiscShadow::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    auto *node = static_cast<PictureNode *>(oldNode);
    const qreal scale = window()->effectiveDevicePixelRatio();
    // Rounded up so that a fractional size loses no edge: 101 wide at a scale of 1.25 is 126.25,
    // giving 127 pixels.
    const QSize pixels(int(std::ceil(width() * scale)), int(std::ceil(height() * scale)));
    if (pixels.isEmpty() || m_discDiameter <= 0) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = new PictureNode(window()->createImageNode());
        node->image->setFiltering(QSGTexture::Linear);
        // A new node has no texture yet, and the source rectangle below reads the texture's size,
        // so the picture must be painted now.
        m_pictureDirty = true;
    }
    if (m_pictureDirty) {
        QImage picture(pixels, QImage::Format_ARGB32_Premultiplied);
        picture.setDevicePixelRatio(scale);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        paint(&painter);
        painter.end();
        // The texture takes the picture over; this function's copy goes when it returns.
        std::unique_ptr<QSGTexture> texture(window()->createTextureFromImage(picture));
        // The image node switches to the new texture before the move below frees the old one, so
        // it never points at a deleted texture.
        node->image->setTexture(texture.get());
        node->texture = std::move(texture);
        m_pictureDirty = false;
    }
    node->image->setRect(boundingRect());
    node->image->setSourceRect(QRectF(QPointF(0, 0), node->texture->textureSize()));
    return node;
}

void DiscShadow::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    repaint();
}

void DiscShadow::setDiscDiameter(qreal diameter)
{
    if (qFuzzyCompare(m_discDiameter, diameter))
        return;
    m_discDiameter = diameter;
    Q_EMIT discDiameterChanged();
    repaint();
}

void DiscShadow::setShadowOffset(qreal offset)
{
    if (qFuzzyCompare(m_shadowOffset, offset))
        return;
    m_shadowOffset = offset;
    Q_EMIT shadowOffsetChanged();
    repaint();
}

void DiscShadow::paint(QPainter *painter) const
{
    if (m_discDiameter <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(m_color);
    const QPointF discCentre(width() / 2, width() / 2);
    const QPointF shadowCentre = discCentre + QPointF(0, m_shadowOffset);
    // The weights 8 down to 1 sum to 36, so the first ring has opacity 0.28 * 8 / 36, about 0.062,
    // and the last 0.28 / 36, about 0.008. For a disc of diameter 100 the radii run from 53 to 74.
    constexpr int weights = kRings * (kRings + 1) / 2;
    for (int i = 0; i < kRings; ++i) {
        const qreal radius = m_discDiameter / 2 + kFirstSpread + i * kSpreadStep;
        painter->setOpacity(kEdgeOpacity * (kRings - i) / weights);
        painter->drawEllipse(shadowCentre, radius, radius);
    }
    painter->setOpacity(1);
    painter->drawEllipse(discCentre, m_discDiameter / 2, m_discDiameter / 2);
}

} // namespace merlon
