// A value that is settled once, later, by a callback, and awaited by one coroutine.
//
// Channels, the tunnel helper and the tray hand their answers to callbacks; Deferred turns such
// an answer into something a QCoro coroutine can co_await. The first resolve() or reject() wins;
// later ones are ignored, so a late answer after a time-out is dropped safely.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace merlon {

template <typename T> class Deferred {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        bool done = false;
        std::vector<std::function<void(const State &)>> listeners;
    };

public:
    Deferred() : m_state(std::make_shared<State>()) {}

    [[nodiscard]] bool isSettled() const { return m_state->done; }

    void resolve(T value)
    {
        if (m_state->done)
            return;
        m_state->value = std::move(value);
        settle();
    }

    void reject(std::exception_ptr error)
    {
        if (m_state->done)
            return;
        m_state->error = std::move(error);
        settle();
    }

    template <typename E> void reject(E error) { reject(std::make_exception_ptr(std::move(error))); }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> s;
            bool await_ready() const noexcept { return s->done; }
            void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
            T await_resume()
            {
                if (s->error)
                    std::rethrow_exception(s->error);
                return *s->value;
            }
        };
        return Awaiter{m_state};
    }

    // Runs `fn` once the value is settled (at once if it already is).
    void onSettled(std::function<void(std::optional<T>, std::exception_ptr)> fn) const
    {
        if (m_state->done) {
            fn(m_state->value, m_state->error);
            return;
        }
        m_state->listeners.push_back(
            [fn = std::move(fn)](const State &s) { fn(s.value, s.error); });
    }

private:
    void settle()
    {
        auto state = m_state; // keep alive while resuming
        state->done = true;
        auto listeners = std::move(state->listeners);
        for (auto &l : listeners)
            l(*state);
        if (auto h = std::exchange(state->waiter, {}))
            h.resume();
    }

    std::shared_ptr<State> m_state;
};

// Waits for `deferred` at most `timeout`. Gives the value, rethrows its error, or gives
// std::nullopt when the time runs out; a value that comes later is dropped.
template <typename T>
QCoro::Task<std::optional<T>> awaitWithTimeout(Deferred<T> deferred,
                                               std::chrono::milliseconds timeout)
{
    Deferred<std::optional<T>> race;
    deferred.onSettled([race](std::optional<T> value, std::exception_ptr error) mutable {
        if (error)
            race.reject(error);
        else
            race.resolve(std::move(value));
    });
    auto *timer = new QTimer();
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [race, timer]() mutable {
        race.resolve(std::nullopt);
        timer->deleteLater();
    });
    timer->start(timeout);
    race.onSettled([timer = QPointer<QTimer>(timer)](auto, auto) {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    });
    co_return co_await race;
}

} // namespace merlon
