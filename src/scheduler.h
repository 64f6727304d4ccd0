#ifndef VORLENT_SCHEDULER_H
#define VORLENT_SCHEDULER_H

#include <sync.h>
#include <util/task_runner.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <thread>

/** Runs timed and repeating tasks on one or more service threads. Times are
 *  points of the steady clock; mock time does not affect it.
 *
 *  Any thread may schedule or move tasks. The mutex is never held while a
 *  task runs, so tasks may schedule further tasks. An exception from a task
 *  leaves serviceQueue() unchanged. */
class CScheduler
{
public:
    using Function = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    CScheduler() = default;
    /** Requires that no thread services the queue; queued tasks are destroyed
     *  unrun. */
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    /** The thread running serviceQueue(); stop() joins it. */
    std::thread m_service_thread;

    /** Run the task at time t (a past time makes it due at once). Tasks with
     *  equal times run in the order they were scheduled. */
    void schedule(Function f, Clock::time_point t);
    void scheduleAfterDelay(Function f, std::chrono::milliseconds delta);
    /** Run the task every delta, measured from the end of one run to the start
     *  of the next; the first run comes after one delta. A run that throws
     *  ends the repetition. */
    void scheduleEvery(Function f, std::chrono::milliseconds delta);
    /** Make every queued task due delta_seconds earlier (1 s to 1 h). */
    void MockForward(std::chrono::seconds delta_seconds);

    /** Body of a service thread; returns once stop() was called. */
    void serviceQueue();
    /** Stop servicing: a running task finishes, no further task starts, the
     *  service thread is joined. Queued tasks stay queued. */
    void stop();

    bool AreThreadsServicingQueue() const;

private:
    mutable Mutex newTaskMutex;
    std::condition_variable newTaskScheduled;
    std::multimap<Clock::time_point, Function> taskQueue GUARDED_BY(newTaskMutex);
    int nThreadsServicingQueue GUARDED_BY(newTaskMutex){0};
    bool stopRequested GUARDED_BY(newTaskMutex){false};

    bool shouldStop() const EXCLUSIVE_LOCKS_REQUIRED(newTaskMutex) { return stopRequested; }
};

/** Runs callbacks strictly one after another, in insertion order, as tasks of
 *  a scheduler (which must outlive the runner). Its mutex is never held while
 *  a callback runs or while calling into the scheduler. */
class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}
    /** Pending callbacks are dropped unrun. */
    ~SerialTaskRunner() override = default;

    void insert(std::function<void()> func) override;
    /** Run every remaining callback, in order, on the calling thread. Only
     *  after the scheduler has stopped being serviced. */
    void flush() override;
    size_t size() override;

private:
    CScheduler& m_scheduler;
    Mutex m_callbacks_mutex;
    std::list<std::function<void()>> m_callbacks_pending GUARDED_BY(m_callbacks_mutex);
    bool m_are_callbacks_running GUARDED_BY(m_callbacks_mutex){false};
    //! A ProcessQueue task is scheduled and has not started yet.
    bool m_process_queued GUARDED_BY(m_callbacks_mutex){false};

    /** Whether a ProcessQueue task has to be scheduled now; if so, it counts as queued. */
    bool ClaimProcessTask() EXCLUSIVE_LOCKS_REQUIRED(m_callbacks_mutex);
    void ScheduleProcessQueue() LOCKS_EXCLUDED(m_callbacks_mutex);
    /** queued: called as the scheduled task rather than by flush(). */
    void ProcessQueue(bool queued) LOCKS_EXCLUDED(m_callbacks_mutex);
};

#endif // VORLENT_SCHEDULER_H
