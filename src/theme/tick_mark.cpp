/*
 * Draws a tick as one polyline scaled to the item; a setter given a new value stores it, signals
 * the change and schedules a repaint.
 */
#include "tick_mark.h"

#include <QPainter>

namespace merlon {

TickMark::TickMark(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void TickMark::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

void TickMark::setStrokeWidth(qreal width)
{
    if (qFuzzyCompare(m_strokeWidth, width))
        return;
    m_strokeWidth = width;
    Q_EMIT strokeWidthChanged();
    update();
}

void TickMark::paint(QPainter *painter)
{
    // The tick's corners as fractions of the item's size.
    const qreal w = width(), h = height();
    // In a 20x20 item these are (4.4, 10.4), (8.4, 14.4) and (15.6, 6); y grows downwards, so the
    // middle point is the lowest.
    const QPointF points[] = {{w * 0.22, h * 0.52}, {w * 0.42, h * 0.72}, {w * 0.78, h * 0.30}};
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(m_color, m_strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->drawPolyline(points, 3);
}

} // namespace merlon
