// Clang's thread-safety attributes. With -Wthread-safety the compiler checks
// that a guarded field is touched only with its lock held and that a function
// that needs a lock is called with it; other compilers see nothing.
#ifndef VIDAVE_ANNOTATIONS_H
#define VIDAVE_ANNOTATIONS_H

#if defined(__clang__)
#define TW_THREAD_ATTR(x) __attribute__((x))
#else
#define TW_THREAD_ATTR(x)
#endif

// A type that is a lock.
#define TW_CAPABILITY(name) TW_THREAD_ATTR(capability(name))
// A type whose objects hold a lock for their lifetime.
#define TW_SCOPED_CAPABILITY TW_THREAD_ATTR(scoped_lockable)
// A field or global that is read and written only with lock M held.
#define TW_GUARDED_BY(m) TW_THREAD_ATTR(guarded_by(m))
// A function called only with the locks held.
#define TW_REQUIRES(...) TW_THREAD_ATTR(requires_capability(__VA_ARGS__))
// A function that takes the locks and returns holding them.
#define TW_ACQUIRE(...) TW_THREAD_ATTR(acquire_capability(__VA_ARGS__))
// A function that releases the locks.
#define TW_RELEASE(...) TW_THREAD_ATTR(release_capability(__VA_ARGS__))

#endif  // VIDAVE_ANNOTATIONS_H
