#pragma once
// Who listens to which event: the application's own listeners (any thread) and, per webview,
// the interface's handlers (main thread only). The one table of webview listeners: a backend is
// told the handler ids with each event and keeps none of its own.

#include "platform/base/result.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/events.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvia::shell::detail {

class EventHub {
public:
    Result<ListenerId> listen(std::string_view name, EventListener listener);
    void unlisten(ListenerId id);
    // Calls the listeners of `event.name` in registration order, outside the lock, so a listener
    // may listen, unlisten or emit.
    void notify(const Event& event) const;
    void clear_listeners();

    // Main thread.
    void webview_listen(const std::string& webview, std::uint64_t handler, std::string event);
    void webview_unlisten(const std::string& webview, std::uint64_t handler);
    void forget_webview(const std::string& webview);
    void clear_webviews() { m_webview_listeners.clear(); }
    // The webviews with a handler for `event` and those handlers, among the webviews `window_of`
    // knows (it answers the window holding a webview, or nothing for one that is gone),
    // honouring the event's target.
    std::vector<EventTarget> targets_of(
        const Event& event, const std::function<const std::string*(const std::string& webview)>& window_of) const;

private:
    struct NativeListener {
        std::string name;
        std::shared_ptr<const EventListener> listener;
    };
    mutable std::mutex m_listener_mutex;
    std::map<ListenerId, NativeListener> m_listeners;
    std::unordered_multimap<std::string, ListenerId> m_listeners_by_name;
    ListenerId m_next_listener = 1;
    // webview label -> (interface handler id -> event name)
    std::map<std::string, std::map<std::uint64_t, std::string>> m_webview_listeners;
};

}  // namespace orvia::shell::detail
