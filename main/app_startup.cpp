/*
 * Runs the steps as one coroutine, which holds its own copy of them across suspensions.
 */
#include "app_startup.h"

#include "async.h"

namespace merlon {

QCoro::Task<bool> runStartup(StartupSteps steps)
{
    // Outside the try: an exception here goes to the awaiting caller.
    steps.bindUi();
    try {
        co_await steps.initializeAuth();
        co_await steps.initializeTray();
    } catch (...) {
        reportUnhandledError(std::current_exception());
        co_return false;
    }
    steps.runApp();
    co_return true;
}

} // namespace merlon
