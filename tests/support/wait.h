// Waits for a coroutine in a nested event loop and hands back its value or rethrows its
// error. (QCoro::waitFor of the packaged QCoro never returns when the task throws.)
// A safety limit turns a hung test into a failure instead of a stuck run.
#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace merlon::test {

namespace detail {
template <typename T> struct WaitState {
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
};

template <typename T> QCoro::Task<void> runInto(QCoro::Task<T> task, WaitState<T> *state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}
} // namespace detail

template <typename T> T waitFor(QCoro::Task<T> task, int safetyLimitMs = 60000)
{
    auto *state = new detail::WaitState<T>(); // leaked on a hang, so a late resume stays safe
    detail::runInto(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(safetyLimitMs, &state->loop, [state] { state->loop.quit(); });
        state->loop.exec();
    }
    if (!state->done)
        throw std::runtime_error("the coroutine did not finish");
    std::exception_ptr error = state->error;
    auto value = std::move(state->value);
    delete state;
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

} // namespace merlon::test
