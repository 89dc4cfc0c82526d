#pragma once
// The channels between the session commands and a worker thread: unbounded, first in first
// out, any number of senders (copies of a Sender), one Receiver. Blocking waits only: the
// worker waits on its own thread, the commands on the runtime's blocking pool.
//
//   auto [to_worker, commands] = channel<RecordingCommand>();
//   threads.start(run, "orvia-recording-worker", [commands = std::move(commands)]() mutable { ... });
//   if (!to_worker.send(Stop{...})) ...     // the worker is gone
//
// The channel counts as closed for the receiver once every Sender is gone and nothing is left
// queued; a send fails once the Receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace orvia::voice {

inline constexpr std::string_view SEND_ON_CLOSED_CHANNEL = "sending on a closed channel";
inline constexpr std::string_view RECEIVE_ON_CLOSED_CHANNEL = "receiving on a closed channel";

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : m_core(std::move(core)) { attach(); }
    Sender(const Sender& other) : m_core(other.m_core) { attach(); }
    Sender(Sender&& other) noexcept : m_core(std::move(other.m_core)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_core, other.m_core);
        return *this;
    }
    ~Sender() { detach(); }

    // False (the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!m_core) return false;
        {
            std::lock_guard guard(m_core->mutex);
            if (!m_core->receiver_alive) return false;
            m_core->queue.push_back(std::move(value));
        }
        m_core->changed.notify_all();
        return true;
    }
    explicit operator bool() const { return m_core != nullptr; }

private:
    void attach() {
        if (!m_core) return;
        std::lock_guard guard(m_core->mutex);
        ++m_core->senders;
    }
    void detach() {
        if (!m_core) return;
        {
            std::lock_guard guard(m_core->mutex);
            --m_core->senders;
        }
        m_core->changed.notify_all();
        m_core.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : m_core(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        m_core = std::move(other.m_core);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits without a limit; none once the channel is closed.
    std::optional<T> recv() {
        std::unique_lock guard(m_core->mutex);
        m_core->changed.wait(guard, [&] { return !m_core->queue.empty() || m_core->senders == 0; });
        return take(guard);
    }

    struct Received {
        RecvStatus status;
        std::optional<T> value;
    };
    Received recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock guard(m_core->mutex);
        bool ready = m_core->changed.wait_for(guard, timeout,
                                              [&] { return !m_core->queue.empty() || m_core->senders == 0; });
        if (!ready) return {RecvStatus::Timeout, std::nullopt};
        auto value = take(guard);
        return {value ? RecvStatus::Value : RecvStatus::Closed, std::move(value)};
    }
    // Timeout here means "nothing waiting".
    Received try_recv() { return recv_for(std::chrono::milliseconds(0)); }

private:
    // g++ 12 takes a moved std::variant of shared pointers for uninitialised (a known false
    // positive of -Wmaybe-uninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (m_core->queue.empty()) return std::nullopt;
        std::optional<T> value(std::in_place, std::move(m_core->queue.front()));
        m_core->queue.pop_front();
        return value;
    }
#pragma GCC diagnostic pop
    void close() {
        if (!m_core) return;
        std::deque<T> dropped;  // destroyed outside the lock: a value may hold a Sender of this channel
        {
            std::lock_guard guard(m_core->mutex);
            m_core->receiver_alive = false;
            dropped.swap(m_core->queue);
        }
        m_core.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace orvia::voice
