#pragma once
// An unbounded channel: many senders on any thread, one receiving task.
//
//   auto channel = std::make_shared<shell::Channel<Progress>>();
//   worker_thread: channel->send(progress);  ...  channel->close();
//   task:          while (auto item = co_await channel->receive()) { ... }

#include "platform/shell/asio.hpp"
#include "platform/shell/detail/unique_function.hpp"

#include <deque>
#include <mutex>
#include <optional>

namespace orvia::shell {

template <class T>
class Channel {
public:
    // False when the channel is closed (the value is dropped).
    bool send(T value) {
        std::unique_lock lock(m_mutex);
        if (m_closed) return false;
        if (m_waiter) {
            auto waiter = std::move(m_waiter);
            m_waiter = nullptr;
            lock.unlock();
            waiter(std::optional<T>(std::move(value)));
            return true;
        }
        m_items.push_back(std::move(value));
        return true;
    }

    // Items already sent are still received; after them receive() yields nothing.
    void close() {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        if (m_waiter) {
            auto waiter = std::move(m_waiter);
            m_waiter = nullptr;
            lock.unlock();
            waiter(std::nullopt);
        }
    }

    // The next item, or nothing once the channel is closed and drained. One receiver at a time.
    asio::awaitable<std::optional<T>> receive() {
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
            [this](auto handler) {
                std::unique_lock lock(m_mutex);
                if (!m_items.empty() || m_closed) {
                    std::optional<T> item;
                    if (!m_items.empty()) {
                        item.emplace(std::move(m_items.front()));
                        m_items.pop_front();
                    }
                    lock.unlock();
                    complete(std::move(handler), std::move(item));
                    return;
                }
                m_waiter = [handler = std::move(handler)](std::optional<T> item) mutable {
                    complete(std::move(handler), std::move(item));
                };
            },
            asio::use_awaitable);
    }

private:
    template <class Handler>
    static void complete(Handler handler, std::optional<T> item) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [handler = std::move(handler), item = std::move(item)]() mutable {
            std::move(handler)(std::move(item));
        });
    }

    std::mutex m_mutex;
    std::deque<T> m_items;
    UniqueFunction<void(std::optional<T>)> m_waiter;
    bool m_closed = false;
};

}  // namespace orvia::shell
