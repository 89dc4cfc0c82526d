#pragma once
// A mutex that counts as poisoned once a holder left it through an exception: the state it
// guards may be half changed, so later holders are told instead of trusting it.
//
//   PoisonableMutex mutex;
//   PoisonGuard guard(mutex);
//   if (guard.poisoned()) return fail("..._lock_poisoned");

#include <atomic>
#include <exception>
#include <mutex>

namespace orvia::misc {

class PoisonableMutex {
public:
    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

    bool poisoned() const noexcept { return m_poisoned.load(std::memory_order_acquire); }
    void poison() noexcept { m_poisoned.store(true, std::memory_order_release); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
};

// Holds the lock; poisons the mutex when it is left while an exception unwinds past it.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonableMutex& mutex)
        : m_mutex(mutex), m_lock(mutex), m_exceptions(std::uncaught_exceptions()) {}
    ~PoisonGuard() {
        if (std::uncaught_exceptions() > m_exceptions) m_mutex.poison();
    }
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

    bool poisoned() const noexcept { return m_mutex.poisoned(); }

private:
    PoisonableMutex& m_mutex;
    std::unique_lock<PoisonableMutex> m_lock;
    int m_exceptions;
};

}  // namespace orvia::misc
