// The application delegate: the process keeps running when its last window closes, and
// ends only when told to quit (the tray's quit item or a quit request from the system).
#pragma once

class QGuiApplication;

namespace merlon {

class AppDelegate {
public:
    explicit AppDelegate(QGuiApplication &app);

    [[nodiscard]] static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    [[nodiscard]] static bool applicationSupportsSecureRestorableState() { return true; }
};

} // namespace merlon
