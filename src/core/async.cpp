/*
 * Runs detached coroutines and passes whatever they throw to one replaceable handler, or to stderr
 * when none is set.
 */
#include "async.h"

#include "errors.h"

#include <cstdio>

namespace merlon {

namespace {
std::function<void(std::exception_ptr)> &handler()
{
    static std::function<void(std::exception_ptr)> h;
    return h;
}

// Takes the task by value, so the coroutine frame owns it across suspensions, after spawn() has
// returned.
QCoro::Task<void> guarded(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledError(std::current_exception());
    }
}
} // namespace

void setUnhandledErrorHandler(std::function<void(std::exception_ptr)> h) { handler() = std::move(h); }

void reportUnhandledError(std::exception_ptr error)
{
    if (handler()) {
        handler()(error);
        return;
    }
    std::fprintf(stderr, "Unhandled error: %s\n", errorText(error).toUtf8().constData());
    std::fflush(stderr);
}

void spawn(QCoro::Task<void> task) { (void)guarded(std::move(task)); }

} // namespace merlon
