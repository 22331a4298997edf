// Where the main window opens: within the part of the screen that windows may use (the screen
// less its panels), so that every control of the window can be reached without moving it, on a
// 1366×768 laptop as on a large screen, at any scale (sizes are in device-independent pixels).
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWindow;

namespace merlon {

inline constexpr QSize preferredWindowSize(480, 760); // where the screen has the room
inline constexpr QSize minimumWindowSize(360, 520);

// Room left for the window manager's frame before the frame is known (a title bar, borders).
inline constexpr QMargins expectedFrame(4, 32, 4, 8);

// The window's frame (its inner geometry, without the window manager's decoration) centred in
// `available`: the preferred size where it fits with `frame` around it, else as large as fits,
// never below the minimum (a screen smaller than the minimum gets the minimum, at its top left).
[[nodiscard]] QRect fittedWindowGeometry(const QRect &available,
                                         const QMargins &frame = expectedFrame);

// Whether `geometry` (inner, with `frame` around it) lies wholly within one screen's available
// part: a restored or kept position is used only then.
[[nodiscard]] bool fitsOnAScreen(const QRect &geometry, const QMargins &frame = expectedFrame);

// Gives `window` the fitted geometry on its screen, unless where it stands now fits on a screen.
void placeOnScreen(QWindow *window);

} // namespace merlon
