#ifndef VORLENT_SYNC_H
#define VORLENT_SYNC_H

#include <threadsafety.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

// The lock-order check (VK_DEBUG_LOCKORDER, a build option): every thread keeps the locks
// it holds with the place each was taken; the first time a lock is taken while another is
// held, the pair's order is recorded, and a pair seen in both orders is reported with the
// four places, then the process aborts (or the installed handler is called). Without the
// option these calls compile to nothing.
namespace lockorder {
#ifdef VK_DEBUG_LOCKORDER
void Enter(const void* cs, const char* file, int line, bool tried);
void Leave(const void* cs) noexcept;
void Forget(const void* cs) noexcept;
bool Held(const void* cs) noexcept;
/** Receives an inversion's report in place of the abort; nullptr restores the abort. */
using Handler = void (*)(const std::string& report);
void SetHandler(Handler handler) noexcept;
#else
inline void Enter(const void*, const char*, int, bool) {}
inline void Leave(const void*) noexcept {}
inline void Forget(const void*) noexcept {}
#endif
/** The AssertLockHeld and AssertLockNotHeld checks; they only act with the option. */
#ifdef VK_DEBUG_LOCKORDER
void CheckHeld(const void* cs, bool want_held, const char* name, const char* file, int line);
#else
inline void CheckHeld(const void*, bool, const char*, const char*, int) {}
#endif
} // namespace lockorder

/** A standard mutex that the thread-safety analysis knows as a capability. lock() takes
 *  the caller's place for the lock-order check. */
template <typename Base>
class CAPABILITY("mutex") AnnotatedMutex : public Base
{
public:
    AnnotatedMutex() = default;
    AnnotatedMutex(const AnnotatedMutex&) = delete;
    AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;
    ~AnnotatedMutex() { lockorder::Forget(this); }

    void lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE()
    {
        lockorder::Enter(this, file, line, false);
        try {
            Base::lock();
        } catch (...) {
            lockorder::Leave(this);
            throw;
        }
    }
    bool try_lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) TRY_ACQUIRE(true)
    {
        if (!Base::try_lock()) return false;
        lockorder::Enter(this, file, line, true);
        return true;
    }
    void unlock() RELEASE()
    {
        Base::unlock();
        lockorder::Leave(this);
    }
    /** The reader side, for a Base that has one (std::shared_mutex); instantiated only when used. */
    void lock_shared(const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE_SHARED()
    {
        lockorder::Enter(this, file, line, false);
        try {
            Base::lock_shared();
        } catch (...) {
            lockorder::Leave(this);
            throw;
        }
    }
    void unlock_shared() RELEASE_SHARED()
    {
        Base::unlock_shared();
        lockorder::Leave(this);
    }

    /** For negative capabilities: EXCLUSIVE_LOCKS_REQUIRED(!cs). */
    const AnnotatedMutex& operator!() const { return *this; }
};

/** The system's plain (non-recursive) mutex. */
using Mutex = AnnotatedMutex<std::mutex>;

/** The system's recursive mutex, for locks that the same thread may take again. */
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

/** A reader-writer mutex: readers share it through SharedLock, a writer takes it alone as a
 *  Mutex is taken. */
using SharedMutex = AnnotatedMutex<std::shared_mutex>;

/** Holds a SharedMutex shared for the scope. */
class SCOPED_CAPABILITY SharedLock
{
public:
    explicit SharedLock(SharedMutex& m, const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE_SHARED(m)
        : m_mutex{m}
    {
        m.lock_shared(file, line);
    }
    ~SharedLock() RELEASE() { m_mutex.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& m_mutex;
};

// std::lock_guard and std::unique_lock of the system's mutexes, as the tree writes them,
// are scoped capabilities for the analysis and pass their place to the lock-order check.
// The unique lock is a std::unique_lock of the standard mutex underneath, so that
// std::condition_variable waits on it.
namespace std {
template <typename B>
class SCOPED_CAPABILITY lock_guard<AnnotatedMutex<B>>
{
public:
    using mutex_type = AnnotatedMutex<B>;
    explicit lock_guard(mutex_type& m, const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE(m)
        : m_mutex{m}
    {
        m.lock(file, line);
    }
    lock_guard(mutex_type& m, std::adopt_lock_t) EXCLUSIVE_LOCKS_REQUIRED(m) : m_mutex{m} {}
    ~lock_guard() RELEASE() { m_mutex.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    mutex_type& m_mutex;
};

template <typename B>
class SCOPED_CAPABILITY unique_lock<AnnotatedMutex<B>> : public unique_lock<B>
{
    using Std = unique_lock<B>;

public:
    using mutex_type = AnnotatedMutex<B>;
    unique_lock() noexcept = default;
    explicit unique_lock(mutex_type& m, const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE(m)
        : Std{m, std::defer_lock}
    {
        lock(file, line);
    }
    /** Locks *m when m is not null: for a lock that may be absent (a chainstate's pool). */
    explicit unique_lock(mutex_type* m, const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE(m)
    {
        if (!m) return;
        Std::operator=(Std{*m, std::defer_lock});
        lock(file, line);
    }
    unique_lock(mutex_type& m, std::defer_lock_t) noexcept LOCKS_EXCLUDED(m) : Std{m, std::defer_lock} {}
    unique_lock(mutex_type& m, std::try_to_lock_t, const char* file = __builtin_FILE(), int line = __builtin_LINE())
        TRY_ACQUIRE(true, m)
        : Std{m, std::defer_lock}
    {
        try_lock(file, line);
    }
    unique_lock(mutex_type& m, std::adopt_lock_t) EXCLUSIVE_LOCKS_REQUIRED(m) : Std{m, std::adopt_lock} {}
    unique_lock(unique_lock&& other) noexcept = default;
    unique_lock& operator=(unique_lock&& other) noexcept NO_THREAD_SAFETY_ANALYSIS
    {
        if (this->owns_lock()) unlock();
        Std::operator=(std::move(other));
        return *this;
    }
    ~unique_lock() RELEASE()
    {
        if (this->owns_lock()) unlock();
    }

    void lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) ACQUIRE()
    {
        lockorder::Enter(mutex(), file, line, false);
        try {
            Std::lock();
        } catch (...) {
            lockorder::Leave(mutex());
            throw;
        }
    }
    bool try_lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) TRY_ACQUIRE(true)
    {
        if (!Std::try_lock()) return false;
        lockorder::Enter(mutex(), file, line, true);
        return true;
    }
    void unlock() RELEASE()
    {
        Std::unlock();
        lockorder::Leave(mutex());
    }
    mutex_type* mutex() const noexcept { return static_cast<mutex_type*>(Std::mutex()); }
    mutex_type* release() noexcept { return static_cast<mutex_type*>(Std::release()); }
};
} // namespace std

/** Tells the analysis that cs is held from here on (for a function whose callers the
 *  analysis cannot follow) and, with the lock-order check, aborts if this thread does not
 *  hold it. */
#define AssertLockHeld(cs) AssertLockHeldInternal(#cs, __FILE__, __LINE__, &(cs))
/** Says that the caller does not hold cs (checked as AssertLockHeld is). */
#define AssertLockNotHeld(cs) AssertLockNotHeldInternal(#cs, __FILE__, __LINE__, &(cs))

template <typename M>
inline void AssertLockHeldInternal(const char* name, const char* file, int line, M* cs) ASSERT_EXCLUSIVE_LOCK(cs)
{
    lockorder::CheckHeld(cs, true, name, file, line);
}
template <typename M>
inline void AssertLockNotHeldInternal(const char* name, const char* file, int line, M* cs) LOCKS_EXCLUDED(cs)
{
    lockorder::CheckHeld(cs, false, name, file, line);
}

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
    // A standard mutex: std::condition_variable waits on no other, and it is held only around
    // the count, never with another lock, so the lock-order check has nothing to see.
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
    // The analysis cannot follow a lock handed over between two guards.
    ReverseUniqueLock(Lock& lock, const char* name, const char* file, int line) NO_THREAD_SAFETY_ANALYSIS
        : m_lock{lock}, m_name{name}, m_file{file}, m_line{line}
    {
        if (!lock.owns_lock()) throw LockNotHeldError();
        lock.unlock();
        m_templock = Lock(*lock.release(), std::defer_lock);
    }
    ReverseUniqueLock(const ReverseUniqueLock&) = delete;
    ReverseUniqueLock& operator=(const ReverseUniqueLock&) = delete;

    ~ReverseUniqueLock() NO_THREAD_SAFETY_ANALYSIS
    {
        LockAgain(m_templock);
        m_lock.swap(m_templock);
    }

    const char* name() const noexcept { return m_name; }
    const char* file() const noexcept { return m_file; }
    int line() const noexcept { return m_line; }

private:
    template <typename B>
    void LockAgain(std::unique_lock<AnnotatedMutex<B>>& lock) NO_THREAD_SAFETY_ANALYSIS
    {
        lock.lock(m_file, m_line);
    }
    template <typename L>
    void LockAgain(L& lock)
    {
        lock.lock();
    }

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
