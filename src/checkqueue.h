#ifndef VORLENT_CHECKQUEUE_H
#define VORLENT_CHECKQUEUE_H

#include <sync.h>
#include <tinyformat.h>
#include <util/threadnames.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

/**
 * A pool of worker threads that evaluates a cycle of checks (the input scripts of one
 * block) and reports one verdict: true when every check passed. A check is a movable
 * value with `bool operator()()`.
 *
 * Checks sit on a shared stack; workers and the waiting thread (the master) take them
 * in batches. Once a failure is known, later batches are skipped unevaluated, but a
 * cycle ends only when every check taken has finished and been destroyed, so no check
 * outlives the Wait that ends its cycle. One CheckQueueControl at a time uses a queue.
 */
template <typename T>
class CheckQueue
{
private:
    //! Never held while a check runs.
    Mutex m_mutex;
    std::condition_variable m_worker_cv;
    std::condition_variable m_master_cv;
    //! Checks not yet taken, a stack: the order of evaluation does not matter.
    std::vector<T> m_pending GUARDED_BY(m_mutex);
    //! Threads (workers and master) waiting on a condition variable.
    int m_idle_count GUARDED_BY(m_mutex){0};
    //! Workers waiting on m_worker_cv, and wake-ups sent to them that no worker has taken yet:
    //! a worker already woken needs no second call, which would cost a system call each.
    int m_idle_workers GUARDED_BY(m_mutex){0};
    int m_wakes_sent GUARDED_BY(m_mutex){0};
    //! Threads taking part: each worker from its first pass on, the master while inside WorkLoop.
    int m_total_count GUARDED_BY(m_mutex){0};
    //! Verdict of the current cycle so far.
    bool m_all_ok GUARDED_BY(m_mutex){true};
    //! Checks added and not yet finished, including those in a thread's own batch.
    unsigned int m_unfinished_count GUARDED_BY(m_mutex){0};
    const unsigned int m_batch_size;
    //! Filled by the constructor and joined by the destructor: only the owner's thread uses it.
    std::vector<std::thread> m_worker_threads;
    bool m_stop_requested GUARDED_BY(m_mutex){false};

public:
    /** The work loop shared by workers and master. The master (the thread of Wait)
     *  returns the cycle's verdict once the cycle ends; a worker returns only when the
     *  queue stops. Both return false at once on a stopped queue. */
    bool WorkLoop(bool master)
    {
        std::condition_variable& cv = master ? m_master_cv : m_worker_cv;
        std::vector<T> batch;
        batch.reserve(m_batch_size);
        unsigned int taken = 0;
        bool ok = true;
        while (true) {
            {
                std::unique_lock<Mutex> lock{m_mutex};
                if (taken) {
                    m_all_ok &= ok;
                    m_unfinished_count -= taken;
                    if (m_unfinished_count == 0 && !master) m_master_cv.notify_one();
                } else {
                    ++m_total_count;
                }
                while (m_pending.empty() && !m_stop_requested) {
                    if (master && m_unfinished_count == 0) {
                        --m_total_count;
                        const bool result = m_all_ok;
                        m_all_ok = true; // the next cycle starts clean
                        return result;
                    }
                    ++m_idle_count;
                    if (!master) ++m_idle_workers;
                    cv.wait(lock);
                    --m_idle_count;
                    if (!master) {
                        --m_idle_workers;
                        if (m_wakes_sent > 0) --m_wakes_sent;
                    }
                }
                if (m_stop_requested) return false;
                taken = BatchSize(m_pending.size(), m_total_count, m_idle_count, m_batch_size);
                auto start = m_pending.end() - taken;
                batch.assign(std::make_move_iterator(start), std::make_move_iterator(m_pending.end()));
                m_pending.erase(start, m_pending.end());
                ok = m_all_ok;
            }
            for (T& check : batch) {
                if (!ok) break;
                ok = check();
            }
            // Destroyed before the next pass counts them finished, so that the master
            // never returns while a check of its cycle still exists.
            batch.clear();
        }
    }

    //! Held by the one control that uses the queue, for the control's whole life. It guards no
    //! data (the shared state is m_mutex's): it only keeps a second control out.
    Mutex m_control_mutex;

    /** Takes checks from the back of `pending` checks: an even share for every thread
     *  taking part (waiting threads count twice), at least 1, at most `batch_size`. */
    static unsigned int BatchSize(size_t pending, int total_count, int idle_count, unsigned int batch_size)
    {
        const size_t share = pending / static_cast<size_t>(total_count + idle_count + 1);
        return static_cast<unsigned int>(std::max<size_t>(1, std::min<size_t>(batch_size, share)));
    }

    /** Starts worker_count threads named "scriptch.0", "scriptch.1" and so on. When the
     *  system refuses a thread, the ones already started are stopped and joined and the
     *  std::system_error leaves the constructor. */
    CheckQueue(unsigned int batch_size, int worker_count) : m_batch_size{batch_size}
    {
        m_worker_threads.reserve(std::max(worker_count, 0));
        try {
            for (int n = 0; n < worker_count; ++n) {
                m_worker_threads.emplace_back([this, n] {
                    util::ThreadRename(strprintf("scriptch.%i", n));
                    WorkLoop(/*master=*/false);
                });
            }
        } catch (const std::system_error&) {
            StopWorkers();
            throw;
        }
    }

    CheckQueue(const CheckQueue&) = delete;
    CheckQueue& operator=(const CheckQueue&) = delete;

    /** Stops and joins the workers; checks still pending are discarded unevaluated. */
    ~CheckQueue() { StopWorkers(); }

    bool HasWorkers() const { return !m_worker_threads.empty(); }

    /** Takes the checks (the caller's vector is left empty) and wakes as many waiting workers
     *  as there are checks, not counting those woken already and not yet running. */
    void AddChecks(std::vector<T>&& checks)
    {
        if (checks.empty()) return;
        const size_t n = checks.size();
        size_t wakes = 0;
        {
            std::lock_guard<Mutex> lock{m_mutex};
            m_pending.insert(m_pending.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
            m_unfinished_count += n;
            wakes = std::min<size_t>(n, static_cast<size_t>(std::max(0, m_idle_workers - m_wakes_sent)));
            m_wakes_sent += static_cast<int>(wakes);
        }
        checks.clear(); // the moved-from shells go with the caller's vector's contents
        if (wakes == 1) {
            m_worker_cv.notify_one();
        } else if (wakes > 1) {
            m_worker_cv.notify_all();
        }
    }

private:
    void StopWorkers()
    {
        {
            std::lock_guard<Mutex> lock{m_mutex};
            m_stop_requested = true;
        }
        m_worker_cv.notify_all();
        for (std::thread& t : m_worker_threads) t.join();
        m_worker_threads.clear();
    }
};

/**
 * One block's use of a CheckQueue: holds the queue's control lock from construction to
 * destruction. With a null queue every operation is a no-op and Wait returns true.
 * Destroyed without Wait, it waits anyway (discarding the verdict), so every added
 * check has finished before the next block may open a control.
 */
template <typename T>
class CheckQueueControl
{
private:
    CheckQueue<T>* const m_queue;
    bool m_done{false};

public:
    explicit CheckQueueControl(CheckQueue<T>* queue) : m_queue{queue}
    {
        if (m_queue) m_queue->m_control_mutex.lock();
    }
    CheckQueueControl(const CheckQueueControl&) = delete;
    CheckQueueControl& operator=(const CheckQueueControl&) = delete;

    bool Wait()
    {
        if (!m_queue) return true;
        const bool ok = m_queue->WorkLoop(/*master=*/true);
        m_done = true;
        return ok;
    }

    void Add(std::vector<T>&& checks)
    {
        if (m_queue) m_queue->AddChecks(std::move(checks));
    }

    ~CheckQueueControl()
    {
        if (!m_done) Wait();
        if (m_queue) m_queue->m_control_mutex.unlock();
    }
};

#endif // VORLENT_CHECKQUEUE_H
