#pragma once
// Data handed from one thread to another through a library ThreadSanitizer cannot see into.
// GLib's mutexes and condition variables are futexes of its own (GTask's thread pool, a source
// attached to a main context, GStreamer's bus), so the sanitizer sees our write on one thread
// and our read on the other with nothing between them. The side that hands over marks the key
// last, the side that takes over marks it first:
//
//   orvia::handed_over(self);                  // worker, before g_task_return_int
//   ...
//   orvia::taken_over(self);                   // main thread, in the callback, before reading
//
// The key is any address both sides know (the object handed over). Without the sanitizer both
// are empty and cost nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace orvia {

inline void handed_over([[maybe_unused]] const void* key) noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(key));
#endif
}

inline void taken_over([[maybe_unused]] const void* key) noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(key));
#endif
}

}  // namespace orvia
