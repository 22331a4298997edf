#include "window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace merlon {

QRect fittedWindowGeometry(const QRect &available, const QMargins &frame)
{
    const QSize room = available.size().shrunkBy(frame);
    const QSize size(
        std::max(minimumWindowSize.width(), std::min(preferredWindowSize.width(), room.width())),
        std::max(minimumWindowSize.height(),
                 std::min(preferredWindowSize.height(), room.height())));
    // The frame's top left, centred, kept inside the available part where it fits.
    const QSize outer = size.grownBy(frame);
    const int x = available.left() + std::max(0, (available.width() - outer.width()) / 2);
    const int y = available.top() + std::max(0, (available.height() - outer.height()) / 2);
    return QRect(QPoint(x + frame.left(), y + frame.top()), size);
}

bool fitsOnAScreen(const QRect &geometry, const QMargins &frame)
{
    const QRect outer = geometry.marginsAdded(frame);
    const QList<QScreen *> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(), [&](QScreen *screen) {
        return screen->availableGeometry().contains(outer);
    });
}

void placeOnScreen(QWindow *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The window manager's real frame once it is known.
    const QMargins frame = window->frameMargins().isNull() ? expectedFrame : window->frameMargins();
    // A Wayland client never learns where its window is (the compositor places it): only its
    // size can fail to fit there.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        const QSize room = screen->availableGeometry().size().shrunkBy(frame);
        if (window->width() > room.width() || window->height() > room.height())
            window->resize(fittedWindowGeometry(screen->availableGeometry(), frame).size());
        return;
    }
    if (!fitsOnAScreen(window->geometry(), frame))
        window->setGeometry(fittedWindowGeometry(screen->availableGeometry(), frame));
}

} // namespace merlon
