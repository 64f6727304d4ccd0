#include <scheduler.h>

#include <cassert>
#include <utility>

CScheduler::~CScheduler()
{
    assert(nThreadsServicingQueue == 0);
}

void CScheduler::schedule(Function f, Clock::time_point t)
{
    {
        std::lock_guard<Mutex> lock(newTaskMutex);
        // A multimap inserts after all equal keys, which keeps equal times in
        // scheduling order.
        taskQueue.emplace(t, std::move(f));
    }
    newTaskScheduled.notify_one();
}

void CScheduler::scheduleAfterDelay(Function f, std::chrono::milliseconds delta)
{
    schedule(std::move(f), Clock::now() + delta);
}

static void Repeat(CScheduler& s, CScheduler::Function f, std::chrono::milliseconds delta)
{
    f();
    s.scheduleAfterDelay([&s, f = std::move(f), delta] { Repeat(s, f, delta); }, delta);
}

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds delta)
{
    scheduleAfterDelay([this, f = std::move(f), delta] { Repeat(*this, f, delta); }, delta);
}

void CScheduler::MockForward(std::chrono::seconds delta_seconds)
{
    using namespace std::chrono_literals;
    assert(delta_seconds > 0s && delta_seconds <= 1h);
    {
        std::lock_guard<Mutex> lock(newTaskMutex);
        std::multimap<Clock::time_point, Function> moved;
        for (auto& [time, task] : taskQueue) {
            moved.emplace_hint(moved.end(), time - delta_seconds, std::move(task));
        }
        taskQueue = std::move(moved);
    }
    newTaskScheduled.notify_one();
}

void CScheduler::serviceQueue()
{
    std::unique_lock<Mutex> lock(newTaskMutex);
    ++nThreadsServicingQueue;
    try {
        while (!shouldStop()) {
            if (taskQueue.empty()) {
                newTaskScheduled.wait(lock);
                continue;
            }
            // Waits only for a task that is not yet due: a timed wait for a time already
            // past still sleeps until the timer interrupt, which then wakes this thread a
            // second time on whatever core it shares. A notification may bring an earlier
            // task, so the first is read again after every wait.
            const Clock::time_point due = taskQueue.begin()->first;
            if (Clock::now() < due) {
                newTaskScheduled.wait_until(lock, due);
                continue;
            }
            Function f = std::move(taskQueue.begin()->second);
            taskQueue.erase(taskQueue.begin());
            {
                REVERSE_LOCK(lock);
                f();
            }
        }
    } catch (...) {
        --nThreadsServicingQueue;
        throw;
    }
    --nThreadsServicingQueue;
    newTaskScheduled.notify_one();
}

void CScheduler::stop()
{
    {
        std::lock_guard<Mutex> lock(newTaskMutex);
        stopRequested = true;
    }
    newTaskScheduled.notify_all();
    if (m_service_thread.joinable()) m_service_thread.join();
}

bool CScheduler::AreThreadsServicingQueue() const
{
    std::lock_guard<Mutex> lock(newTaskMutex);
    return nThreadsServicingQueue != 0;
}

bool SerialTaskRunner::ClaimProcessTask()
{
    // A task already queued takes the first callback, and a running callback hands on to
    // the next when it ends: a further task would only find the callback gone.
    if (m_are_callbacks_running || m_process_queued || m_callbacks_pending.empty()) return false;
    m_process_queued = true;
    return true;
}

void SerialTaskRunner::ScheduleProcessQueue()
{
    m_scheduler.schedule([this] { ProcessQueue(/*queued=*/true); }, CScheduler::Clock::now());
}

void SerialTaskRunner::ProcessQueue(bool queued)
{
    std::function<void()> callback;
    {
        std::lock_guard<Mutex> lock(m_callbacks_mutex);
        if (queued) m_process_queued = false;
        if (m_are_callbacks_running || m_callbacks_pending.empty()) return;
        m_are_callbacks_running = true;
        callback = std::move(m_callbacks_pending.front());
        m_callbacks_pending.pop_front();
    }

    // Clears the running flag and schedules the next round on every exit,
    // also when the callback throws.
    struct RaiiCallbacksRunning {
        SerialTaskRunner* instance;
        ~RaiiCallbacksRunning()
        {
            bool schedule;
            {
                std::lock_guard<Mutex> lock(instance->m_callbacks_mutex);
                instance->m_are_callbacks_running = false;
                schedule = instance->ClaimProcessTask();
            }
            if (schedule) instance->ScheduleProcessQueue();
        }
    } raii_callbacks_running{this};

    callback();
}

void SerialTaskRunner::insert(std::function<void()> func)
{
    bool schedule;
    {
        std::lock_guard<Mutex> lock(m_callbacks_mutex);
        m_callbacks_pending.emplace_back(std::move(func));
        schedule = ClaimProcessTask();
    }
    if (schedule) ScheduleProcessQueue();
}

void SerialTaskRunner::flush()
{
    assert(!m_scheduler.AreThreadsServicingQueue());
    bool should_continue = true;
    while (should_continue) {
        ProcessQueue(/*queued=*/false);
        std::lock_guard<Mutex> lock(m_callbacks_mutex);
        should_continue = !m_callbacks_pending.empty();
    }
}

size_t SerialTaskRunner::size()
{
    std::lock_guard<Mutex> lock(m_callbacks_mutex);
    return m_callbacks_pending.size();
}
