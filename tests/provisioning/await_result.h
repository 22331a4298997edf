// Blocking wait for a coroutine in a test, errors included.
//
// QCoro::waitFor (0.8) never returns when the awaited task throws: the failure stays in an
// internal task and its event loop never quits. awaitResult() catches the failure inside the
// coroutine and rethrows it to the test.
#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace merlon::test {

template <typename T> T awaitResult(QCoro::Task<T> task)
{
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto guarded = [](QCoro::Task<T> inner) -> QCoro::Task<Outcome> {
        try {
            // A named local: GCC 12 destroys co_await results inside braced initialisers twice.
            T value = co_await std::move(inner);
            co_return Outcome{std::move(value), nullptr};
        } catch (...) {
            co_return Outcome{std::nullopt, std::current_exception()};
        }
    };
    Outcome outcome = QCoro::waitFor(guarded(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return std::move(*outcome.value);
}

inline void awaitResult(QCoro::Task<void> task)
{
    struct Outcome {
        std::exception_ptr error;
    };
    auto guarded = [](QCoro::Task<void> inner) -> QCoro::Task<Outcome> {
        try {
            co_await std::move(inner);
        } catch (...) {
            co_return Outcome{std::current_exception()};
        }
        co_return Outcome{};
    };
    if (Outcome outcome = QCoro::waitFor(guarded(std::move(task))); outcome.error)
        std::rethrow_exception(outcome.error);
}

} // namespace merlon::test
