#ifndef VORLENT_SYNC_H
#define VORLENT_SYNC_H

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

/** The system's plain (non-recursive) mutex. */
using Mutex = std::mutex;

/** The system's recursive mutex, for locks that the same thread may take again. */
using RecursiveMutex = std::recursive_mutex;

/** A counting semaphore: wait blocks while the count is 0 and then takes one;
 *  post gives one back and wakes one waiter. */
class CCountingSemaphore
{
public:
    explicit CCountingSemaphore(int initial) noexcept : m_count{initial} {}
    CCountingSemaphore(const CCountingSemaphore&) = delete;
    CCountingSemaphore& operator=(const CCountingSemaphore&) = delete;

    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_count >= 1; });
        --m_count;
    }

    /** Take one without waiting; false when none is free. */
    bool try_wait()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count < 1) return false;
        --m_count;
        return true;
    }

    void post()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_cv.notify_one();
    }

private:
    std::condition_variable m_cv;
    std::mutex m_mutex;
    int m_count;
};

/** At most one count of a CCountingSemaphore, held for one connection slot and given back
 *  when released, replaced by a move or destroyed. */
class CSemaphoreGrant
{
public:
    /** Takes one count: waiting for it, or with try_grab only if one is free now. */
    explicit CSemaphoreGrant(CCountingSemaphore& sema, bool try_grab = false) noexcept : m_sem{&sema}
    {
        if (try_grab) {
            TryAcquire();
        } else {
            Acquire();
        }
    }
    CSemaphoreGrant() noexcept = default;
    CSemaphoreGrant(const CSemaphoreGrant&) = delete;
    CSemaphoreGrant& operator=(const CSemaphoreGrant&) = delete;
    CSemaphoreGrant(CSemaphoreGrant&& other) noexcept : m_sem{other.m_sem}, m_have_grant{other.m_have_grant}
    {
        other.m_have_grant = false;
    }
    CSemaphoreGrant& operator=(CSemaphoreGrant&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_sem = other.m_sem;
            m_have_grant = other.m_have_grant;
            other.m_have_grant = false;
        }
        return *this;
    }
    ~CSemaphoreGrant() { Release(); }

    void Acquire() noexcept
    {
        if (m_have_grant) return;
        m_sem->wait();
        m_have_grant = true;
    }
    void Release() noexcept
    {
        if (!m_have_grant) return;
        m_sem->post();
        m_have_grant = false;
    }
    bool TryAcquire() noexcept
    {
        if (!m_have_grant && m_sem->try_wait()) m_have_grant = true;
        return m_have_grant;
    }

    explicit operator bool() const noexcept { return m_have_grant; }

private:
    CCountingSemaphore* m_sem{nullptr};
    bool m_have_grant{false};
};

/** Thrown when a reverse lock is made from a lock that is not held. Its text is
 *  fixed; the standard library's own text would only say the error code. */
class LockNotHeldError : public std::system_error
{
public:
    LockNotHeldError() : std::system_error(std::make_error_code(std::errc::operation_not_permitted)) {}
    const char* what() const noexcept override { return "unique_lock::unlock: not locked"; }
};

/** Releases a held unique lock for the life of the guard and takes it again on
 *  destruction, also while an exception unwinds. The lock object is left empty
 *  meanwhile, so nothing can use it by mistake. The name and source position
 *  are kept for lock diagnostics only. */
template <typename Lock>
class ReverseUniqueLock
{
public:
    ReverseUniqueLock(Lock& lock, const char* name, const char* file, int line)
        : m_lock{lock}, m_name{name}, m_file{file}, m_line{line}
    {
        if (!lock.owns_lock()) throw LockNotHeldError();
        lock.unlock();
        m_templock = Lock(*lock.release(), std::defer_lock);
    }
    ReverseUniqueLock(const ReverseUniqueLock&) = delete;
    ReverseUniqueLock& operator=(const ReverseUniqueLock&) = delete;

    ~ReverseUniqueLock()
    {
        m_templock.lock();
        m_lock.swap(m_templock);
    }

    const char* name() const noexcept { return m_name; }
    const char* file() const noexcept { return m_file; }
    int line() const noexcept { return m_line; }

private:
    Lock& m_lock;
    Lock m_templock;
    const char* m_name;
    const char* m_file;
    int m_line;
};

#define VK_SYNC_CONCAT2(a, b) a##b
#define VK_SYNC_CONCAT(a, b) VK_SYNC_CONCAT2(a, b)
/** Release the held unique lock `g` until the end of the enclosing scope. */
#define REVERSE_LOCK(g) \
    ReverseUniqueLock<std::remove_reference_t<decltype(g)>> VK_SYNC_CONCAT(revlock_, __LINE__)(g, #g, __FILE__, __LINE__)

#endif // VORLENT_SYNC_H
