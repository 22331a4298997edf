// The start-up of the App library: bind the UI toolkit, initialise the authentication client
// (which restores a kept session), initialise the tray, then run the root application. Each
// step waits for the previous one. A failing auth or tray step ends start-up there: the error
// is reported as unhandled and the root application never runs, leaving the window empty.
#pragma once

#include <QCoroTask>

#include <functional>

namespace merlon {

struct StartupSteps {
    std::function<void()> bindUi;
    std::function<QCoro::Task<void>()> initializeAuth;
    std::function<QCoro::Task<void>()> initializeTray;
    std::function<void()> runApp;
};

// Gives true once the root application runs, false when start-up ended on a failure.
QCoro::Task<bool> runStartup(StartupSteps steps);

} // namespace merlon
