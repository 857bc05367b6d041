// Lock rules as code: clang's -Wthread-safety checks that a field marked
// GUARDED_BY(mu) is touched only with mu held, and that a function marked
// EXCLUSIVE_LOCKS_REQUIRED(mu) is called only with it held. Other compilers
// see nothing.
#ifndef TETHER_KELVOR_BASE_THREAD_ANNOTATIONS_H_
#define TETHER_KELVOR_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) TK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) TK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) TK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) TK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) TK_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TETHER_KELVOR_BASE_THREAD_ANNOTATIONS_H_
