// Starting work that nobody waits for.
#pragma once

#include <QCoroTask>

#include <exception>
#include <functional>

namespace merlon {

// The application's handler of unhandled errors: writes one line to the console.
// Tests may replace it.
void reportUnhandledError(std::exception_ptr error);
void setUnhandledErrorHandler(std::function<void(std::exception_ptr)> handler);

// Runs `task` to its end without anybody waiting for it; a failure reaches the handler of
// unhandled errors instead of vanishing.
void spawn(QCoro::Task<void> task);

} // namespace merlon
