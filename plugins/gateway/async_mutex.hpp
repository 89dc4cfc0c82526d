#pragma once
// The locks of the gateway manager.
//
// AsyncMutex: a first-come, first-served lock that a coroutine may hold across co_await (the
// lifecycle lock is held across probes, pauses and launches for seconds). A waiting task does
// not block its thread. try_lock never waits.
//
//   auto guard = co_await lock.lock();       // released when guard goes
//   if (auto held = lock.try_lock()) { ... } // nothing when it is held
//
// Guarded<T>: a value behind a reader-writer lock held only for one copy in or out, so it can
// never be held across co_await or while another lock is taken.

#include "platform/shell/asio.hpp"
#include "platform/base/unique_function.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace orvia::gateway {

class AsyncMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (m_mutex) m_mutex->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : m_mutex(mutex) {}
        AsyncMutex* m_mutex;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    shell::asio::awaitable<Guard> lock() {
        auto initiate = [this](auto handler) {
            std::unique_lock state(m_state);
            if (!m_locked) {
                m_locked = true;
                state.unlock();
                resume(std::move(handler));
                return;
            }
            m_waiters.push_back([handler = std::move(handler)]() mutable { resume(std::move(handler)); });
        };
        co_await shell::asio::async_initiate<const shell::asio::use_awaitable_t<>&, void()>(
            initiate, shell::asio::use_awaitable);
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard state(m_state);
        if (m_locked) return std::nullopt;
        m_locked = true;
        return Guard(this);
    }

private:
    template <class Handler>
    static void resume(Handler handler) {
        auto executor = shell::asio::get_associated_executor(handler);
        shell::asio::post(executor, std::move(handler));
    }

    // Hands the lock straight to the first waiter, so it stays locked while any task waits.
    void unlock() {
        UniqueFunction<void()> next;
        {
            std::lock_guard state(m_state);
            if (m_waiters.empty()) {
                m_locked = false;
                return;
            }
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
        }
        next();
    }

    std::mutex m_state;
    bool m_locked = false;
    std::deque<UniqueFunction<void()>> m_waiters;
};

template <class T>
class Guarded {
public:
    explicit Guarded(T value) : m_value(std::move(value)) {}
    T get() const {
        std::shared_lock lock(m_mutex);
        return m_value;
    }
    // Nothing when a writer holds the lock (code that must never wait).
    std::optional<T> try_get() const {
        std::shared_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return m_value;
    }
    void set(T value) {
        std::unique_lock lock(m_mutex);
        m_value = std::move(value);
    }
    T exchange(T value) {
        std::unique_lock lock(m_mutex);
        return std::exchange(m_value, std::move(value));
    }
    // Runs `change` on the value under the write lock; for compare-and-store steps.
    template <class F>
    auto update(F&& change) {
        std::unique_lock lock(m_mutex);
        return change(m_value);
    }

private:
    mutable std::shared_mutex m_mutex;
    T m_value;
};

}  // namespace orvia::gateway
