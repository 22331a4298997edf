#include "ring_arc.h"

#include <QPainter>

namespace merlon {

RingArc::RingArc(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void RingArc::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

void RingArc::setStrokeWidth(qreal width)
{
    if (qFuzzyCompare(m_strokeWidth, width))
        return;
    m_strokeWidth = width;
    Q_EMIT strokeWidthChanged();
    update();
}

void RingArc::paint(QPainter *painter)
{
    // The stroke is centred on the circle, so the circle sits half a stroke inside the item.
    const qreal inset = m_strokeWidth / 2;
    const QRectF circle = boundingRect().adjusted(inset, inset, -inset, -inset);
    if (circle.width() <= 0 || circle.height() <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(m_color, m_strokeWidth, Qt::SolidLine, Qt::RoundCap));
    // From twelve o'clock, three quarters clockwise (QPainter counts sixteenths of a degree,
    // anticlockwise from three o'clock).
    painter->drawArc(circle, 90 * 16, -270 * 16);
}

} // namespace merlon
