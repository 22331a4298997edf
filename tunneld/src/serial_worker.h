// SerialWorker runs jobs one after another on a thread of its own, in the
// order they were queued, so a slow library call never holds up the event
// loop and an undo never overtakes the change it undoes.
//
// Results come back to the loop through the job's own means (see Firewall).
// cancel() drops the jobs still waiting; the one running finishes, since a
// call into a library cannot be interrupted, and what it was for is told apart
// by the caller. The thread never outlives the process's need for it: a job
// that hangs keeps only its own thread, which the worker leaves behind when it
// is destroyed (joining it would hang the helper's exit too).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tunneld {

class SerialWorker {
public:
    using Job = std::function<void()>;

    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    // Queues a job behind every job queued before it.
    void post(Job job);
    // Queues a job and waits for it (and so for every job before it) at most
    // timeoutMs. False when it had not run to its end by then.
    [[nodiscard]] bool runAndWait(Job job, int timeoutMs);
    // Drops the jobs that have not started.
    void cancel();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool stopping = false;
    };
    std::shared_ptr<Shared> m_shared;
};

} // namespace tunneld
