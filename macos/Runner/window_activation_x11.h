// Bringing a window forward on X11, where the window manager decides. A window on another
// desktop is unmapped by the window manager while Qt still counts it as shown, so Qt's own
// activation waits for a map that never comes: we ask the window manager ourselves, with the
// requests every desktop window manager takes: the window first comes to the user's current
// desktop (_NET_WM_DESKTOP), then a _NET_ACTIVE_WINDOW message carrying the time of the user's
// request has it raised and focused. (Window managers refuse to activate a window on another
// desktop for an application, openbox among them.)
#pragma once

#include <QString>

#include <cstdint>

class QWindow;

namespace merlon::x11 {

// The launch time in a startup notification id ("…_TIME12345"), as launchers hand it to the
// program they start in DESKTOP_STARTUP_ID; 0 when it holds none.
[[nodiscard]] std::uint32_t startupIdTime(const QString &startupId);

// Asks the window manager to bring `window` (shown, on whatever desktop) to the current desktop
// and activate it, with `userTime`,
// the X server time of the user's request, or the server's current time when it is 0. Returns
// false where the session is not X11 or the window manager does not support the request.
bool requestActivation(QWindow *window, std::uint32_t userTime);

} // namespace merlon::x11
