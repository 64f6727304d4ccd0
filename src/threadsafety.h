/*
 * Maps short lock annotations to Clang attributes through one switch macro, so a single
 * conditional decides whether they become attributes or vanish. They produce no run-time code: no
 * annotation here takes, frees or tests a lock.
 */
#ifndef VORLENT_THREADSAFETY_H
#define VORLENT_THREADSAFETY_H

// Clang's thread-safety analysis (-Wthread-safety) checks these at compile time: which
// lock guards a member, which locks a function needs or must not hold. Other compilers
// see nothing.
#if defined(__clang__)
#define VK_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so the argument is dropped and annotated declarations still compile.
#define VK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VK_THREAD_ANNOTATION(guarded_by(x))
// Guards the data a pointer leads to, not the pointer itself; GUARDED_BY covers the member.
#define PT_GUARDED_BY(x) VK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) VK_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) VK_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) VK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCK_RETURNED(x) VK_THREAD_ANNOTATION(lock_returned(x))
#define ACQUIRE(...) VK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) VK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis to take the lock as held from this call on.
#define ASSERT_EXCLUSIVE_LOCK(...) VK_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif // VORLENT_THREADSAFETY_H
