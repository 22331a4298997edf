/*
 * Runs queued jobs one at a time on a detached thread that shares ownership of the queue, lock and
 * stop flag with the worker object. post() appends under the lock and wakes the thread, which
 * gives up the lock while a job runs. The destructor sets stopping, empties the queue and returns
 * without waiting.
 */
#include "serial_worker.h"

#include <chrono>
#include <future>
#include <thread>

namespace tunneld {

SerialWorker::SerialWorker() : m_shared(std::make_shared<Shared>())
{
    // Detached, holding the shared queue: see the header on a job that hangs.
    std::thread([shared = m_shared] {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
            if (shared->stopping)
                return;
            Job job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr; // what it captured goes before the next job starts
            lock.lock();
        }
    }).detach();
}

SerialWorker::~SerialWorker()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->jobs.clear();
    }
    m_shared->wake.notify_all();
}

void SerialWorker::post(Job job)
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->jobs.push_back(std::move(job));
    }
    m_shared->wake.notify_one();
}

bool SerialWorker::runAndWait(Job job, int timeoutMs)
{
    // Held by the job as well, since it may still be running, and set the value, after a time-out
    // has ended this call.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([job = std::move(job), done] {
        job();
        done->set_value();
    });
    return finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

void SerialWorker::cancel()
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->jobs.clear();
}

} // namespace tunneld
