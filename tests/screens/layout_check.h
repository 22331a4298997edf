// What a user can reach in a window as it is drawn now: every control shown (buttons, fields,
// tick boxes, the connection switch, the dialog's buttons) lies inside the window's width, is
// either wholly in view or wholly out of view (never cut by an edge of the window or of its
// scrolling page), and one out of view can be scrolled wholly into view.
#pragma once

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

#include <functional>

namespace merlon::test {

namespace layout_detail {

inline bool isControl(QQuickItem *item)
{
    return item->activeFocusOnTab() || item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput")
           || item->objectName() == QLatin1String("switchDisc");
}

inline QQuickItem *enclosingFlickable(QQuickItem *item)
{
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem())
        if (p->inherits("QQuickFlickable"))
            return p;
    return nullptr;
}

inline QString describe(QQuickItem *item)
{
    QString name = item->objectName();
    const QString text = item->property("text").toString();
    if (!text.isEmpty())
        name += QStringLiteral(" \"%1\"").arg(text.left(30));
    if (name.isEmpty())
        name = QString::fromLatin1(item->metaObject()->className());
    return name;
}

inline void walk(QQuickItem *item, QList<QQuickItem *> &out, QList<QQuickItem *> &bars)
{
    if (!item->isVisible() || item->opacity() <= 0.0)
        return;
    if (isControl(item) && item->width() > 0 && item->height() > 0)
        out << item;
    if (item->objectName() == QLatin1String("titleBar"))
        bars << item;
    for (QQuickItem *child : item->childItems())
        walk(child, out, bars);
}

inline QRectF sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

inline bool overlaps(const QRectF &a, const QRectF &b)
{
    const QRectF common = a.intersected(b);
    return common.width() > 1 && common.height() > 1;
}

} // namespace layout_detail

// The faults found, one line each; empty when every control is in reach.
inline QStringList layoutFaults(QQuickWindow *window)
{
    using namespace layout_detail;
    QStringList faults;
    QList<QQuickItem *> controls;
    QList<QQuickItem *> bars;
    walk(window->contentItem(), controls, bars);
    const QRectF windowRect(0, 0, window->width(), window->height());
    constexpr qreal slack = 0.5;
    for (QQuickItem *item : controls) {
        const QRectF rect = sceneRect(item);
        if (rect.left() < -slack || rect.right() > windowRect.right() + slack)
            faults << QStringLiteral("%1 sticks out sideways: x %2 to %3 in a window %4 wide")
                          .arg(describe(item)).arg(rect.left()).arg(rect.right()).arg(window->width());
        QQuickItem *flick = enclosingFlickable(item);
        const QRectF view = flick ? flick->mapRectToScene(QRectF(0, 0, flick->width(), flick->height())).intersected(windowRect)
                                  : windowRect;
        const bool whollyIn = rect.top() >= view.top() - slack && rect.bottom() <= view.bottom() + slack;
        const bool whollyOut = rect.bottom() <= view.top() + slack || rect.top() >= view.bottom() - slack;
        if (!whollyIn && !whollyOut)
            faults << QStringLiteral("%1 is cut by the edge: y %2 to %3, visible %4 to %5")
                          .arg(describe(item)).arg(rect.top()).arg(rect.bottom()).arg(view.top()).arg(view.bottom());
        // Nothing drawn over it: a title bar, or another control.
        for (QQuickItem *bar : bars) {
            if (!bar->isAncestorOf(item) && overlaps(rect, sceneRect(bar)) && overlaps(rect, view))
                faults << QStringLiteral("%1 lies under the title bar").arg(describe(item));
        }
        for (QQuickItem *other : controls) {
            if (other != item && item < other && !item->isAncestorOf(other) && !other->isAncestorOf(item)
                && overlaps(rect, sceneRect(other)) && overlaps(rect, view))
                faults << QStringLiteral("%1 and %2 overlap").arg(describe(item), describe(other));
        }
        if (whollyIn)
            continue;
        if (!flick) {
            faults << QStringLiteral("%1 is out of the window and nothing scrolls it in").arg(describe(item));
            continue;
        }
        // Out of view in a scrolling page: scrolling must bring it wholly in.
        auto *content = flick->property("contentItem").value<QQuickItem *>();
        const QRectF inContent = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const qreal contentHeight = flick->property("contentHeight").toReal();
        if (inContent.top() < -slack || inContent.bottom() > contentHeight + slack || rect.height() > view.height() + slack)
            faults << QStringLiteral("%1 cannot be scrolled into view: y %2 to %3 of %4 scrolling in %5")
                          .arg(describe(item)).arg(inContent.top()).arg(inContent.bottom()).arg(contentHeight).arg(view.height());
    }
    return faults;
}

// The part of the window where `item` can be seen: its scrolling page's visible part, or the
// window.
inline QRectF visibleArea(QQuickItem *item)
{
    using namespace layout_detail;
    const QRectF windowRect(0, 0, item->window()->width(), item->window()->height());
    QQuickItem *flick = enclosingFlickable(item);
    return flick ? flick->mapRectToScene(QRectF(0, 0, flick->width(), flick->height())).intersected(windowRect)
                 : windowRect;
}

// Whether `item` is wholly in view, as it is drawn now, without scrolling.
inline bool wholeInView(QQuickItem *item)
{
    constexpr qreal slack = 0.5;
    const QRectF rect = layout_detail::sceneRect(item);
    const QRectF view = visibleArea(item);
    return rect.top() >= view.top() - slack && rect.bottom() <= view.bottom() + slack
           && rect.left() >= view.left() - slack && rect.right() <= view.right() + slack;
}

// What the user must see without looking for it, as the window is drawn now: the item holding
// the keyboard focus, and every alert shown (a notice, an outcome: the accessibility role
// screen readers read out as it comes). One line per fault; empty when all are in view.
inline QStringList attentionFaults(QQuickWindow *window)
{
    using namespace layout_detail;
    QStringList faults;
    QQuickItem *focus = window->activeFocusItem();
    if (focus && focus != window->contentItem() && focus->isVisible() && !focus->inherits("QQuickFlickable")
        && !wholeInView(focus))
        faults << QStringLiteral("the focus holder %1 is out of view").arg(describe(focus));
    QList<QQuickItem *> all;
    const std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
        if (!item->isVisible() || item->opacity() <= 0.0)
            return;
        all << item;
        for (QQuickItem *child : item->childItems())
            collect(child);
    };
    collect(window->contentItem());
    for (QQuickItem *item : all) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
        if (!accessible || accessible->role() != QAccessible::AlertMessage || item->height() <= 0
            || item->property("text").toString().isEmpty())
            continue;
        if (!wholeInView(item))
            faults << QStringLiteral("the alert %1 is out of view").arg(describe(item));
    }
    return faults;
}

} // namespace merlon::test
