#include "disc_shadow.h"

#include <QPainter>

namespace merlon {

DiscShadow::DiscShadow(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void DiscShadow::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

void DiscShadow::setDiscDiameter(qreal diameter)
{
    if (qFuzzyCompare(m_discDiameter, diameter))
        return;
    m_discDiameter = diameter;
    Q_EMIT discDiameterChanged();
    update();
}

void DiscShadow::setShadowOffset(qreal offset)
{
    if (qFuzzyCompare(m_shadowOffset, offset))
        return;
    m_shadowOffset = offset;
    Q_EMIT shadowOffsetChanged();
    update();
}

void DiscShadow::paint(QPainter *painter)
{
    if (m_discDiameter <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(m_color);
    const QPointF discCentre(width() / 2, width() / 2);
    const QPointF shadowCentre = discCentre + QPointF(0, m_shadowOffset);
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
