#include <wallet/walletnotify.h>

#include <common/system.h>
#include <sync.h>
#include <threadsafety.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace wallet {
namespace {
struct NotifyQueue {
    Mutex mutex;
    std::condition_variable idle;
    std::deque<std::string> commands GUARDED_BY(mutex);
    int workers GUARDED_BY(mutex){0};
    //! Workers running a command; the others are about to take the next one or to leave.
    int busy GUARDED_BY(mutex){0};
};

/** Never destroyed: detached workers may still use it while the process exits. */
NotifyQueue& Queue()
{
    static NotifyQueue* const queue{new NotifyQueue};
    return *queue;
}

void ServeQueue()
{
    NotifyQueue& queue{Queue()};
    std::unique_lock<Mutex> lock(queue.mutex);
    while (!queue.commands.empty()) {
        const std::string command{std::move(queue.commands.front())};
        queue.commands.pop_front();
        ++queue.busy;
        lock.unlock();
        runCommand(command);
        lock.lock();
        --queue.busy;
    }
    // A worker leaves only with the queue empty, so a command queued later starts a new one.
    if (--queue.workers == 0) queue.idle.notify_all();
}
} // namespace

void QueueWalletNotify(std::string command)
{
    NotifyQueue& queue{Queue()};
    std::lock_guard<Mutex> lock(queue.mutex);
    queue.commands.push_back(std::move(command));
    // Each worker serves until the queue is empty; one more starts while the workers between
    // two commands are fewer than the commands waiting, so a slow command does not hold up the
    // next while fewer than the most run.
    const int between{queue.workers - queue.busy};
    if (queue.workers < WALLETNOTIFY_MAX_WORKERS && static_cast<size_t>(between) < queue.commands.size()) {
        ++queue.workers;
        try {
            std::thread(ServeQueue).detach();
        } catch (const std::system_error&) {
            // No thread now: the command waits for the next worker that starts.
            --queue.workers;
        }
    }
}

void WaitForWalletNotifyIdle()
{
    NotifyQueue& queue{Queue()};
    std::unique_lock<Mutex> lock(queue.mutex);
    queue.idle.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(queue.mutex) { return queue.workers == 0 && queue.commands.empty(); });
}
} // namespace wallet
