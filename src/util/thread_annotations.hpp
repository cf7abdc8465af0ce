#pragma once
// Clang's thread-safety attributes: which lock guards a member, which locks a function
// needs, takes or gives back. Built with -Wthread-safety (EKKE_THREAD_SAFETY=ON), clang
// checks them at compile time; other compilers see nothing.
#if defined(__clang__)
#define EKKE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define EKKE_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock ("mutex"), or an object that holds one for its lifetime.
#define CAPABILITY(x) EKKE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY EKKE_THREAD_ATTRIBUTE(scoped_lockable)

// Members readable and writable only with the lock held (shared is enough to read).
#define GUARDED_BY(x) EKKE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) EKKE_THREAD_ATTRIBUTE(pt_guarded_by(x))

// Functions that need the lock held by their caller, or not held.
#define REQUIRES(...) EKKE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) EKKE_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) EKKE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// Functions that take or give back the lock.
#define ACQUIRE(...) EKKE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) EKKE_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) EKKE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) EKKE_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) EKKE_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) EKKE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) EKKE_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))

// Lock order between two locks, and asserting a lock is held where clang cannot see it.
#define ACQUIRED_BEFORE(...) EKKE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) EKKE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) EKKE_THREAD_ATTRIBUTE(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) EKKE_THREAD_ATTRIBUTE(assert_shared_capability(x))

// A function returning a reference to the lock named.
#define RETURN_CAPABILITY(x) EKKE_THREAD_ATTRIBUTE(lock_returned(x))

// Turns the check off for one function; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS EKKE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
