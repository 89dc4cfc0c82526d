/*
 * Keeps the listeners for named events in two separate registries. Native listeners sit behind a
 * mutex, in one map by id and an index from name to ids that must change together; notify calls
 * them directly. Webview handlers have no lock and belong to the main thread; for these,
 * targets_of only works out which pages and handlers an event concerns, and the caller does the
 * delivery.
 */
#include "platform/shell/core/event_hub.hpp"

#include <algorithm>
#include <utility>

namespace orvia::shell::detail {

Result<ListenerId> EventHub::listen(std::string_view name, EventListener listener) {
    ORVIA_TRY(check_event_name(name));
    if (!listener) return fail("listen: no listener given");
    std::lock_guard lock(m_listener_mutex);
    // Ids only grow, which lets notify recover the registration order by sorting on them.
    ListenerId id = m_next_listener++;
    m_listeners.emplace(id, NativeListener{std::string(name),
                                           std::make_shared<const EventListener>(std::move(listener))});
    m_listeners_by_name.emplace(std::string(name), id);
    return id;
}

void EventHub::unlisten(ListenerId id) {
    std::lock_guard lock(m_listener_mutex);
    auto found = m_listeners.find(id);
    if (found == m_listeners.end()) return;
    // Several ids can share a name, so only the pair with this id is removed. The name is read
    // from the listener's entry, which therefore has to be erased last.
    auto range = m_listeners_by_name.equal_range(found->second.name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
            m_listeners_by_name.erase(it);
            break;
        }
    }
    m_listeners.erase(found);
}

// Listeners are collected under the lock but called after it is released, so they may call listen
// or unlisten themselves. One removed during the round can still get this event; one added waits
// for the next.
void EventHub::notify(const Event& event) const {
    std::vector<std::pair<ListenerId, std::shared_ptr<const EventListener>>> listeners;
    {
        std::lock_guard lock(m_listener_mutex);
        auto range = m_listeners_by_name.equal_range(event.name);
        for (auto it = range.first; it != range.second; ++it) {
            auto found = m_listeners.find(it->second);
            if (found != m_listeners.end()) listeners.emplace_back(found->first, found->second.listener);
        }
    }
    // Registration order, whatever the hash map's order.
    std::sort(listeners.begin(), listeners.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, listener] : listeners) (*listener)(event);
}

void EventHub::clear_listeners() {
    std::lock_guard lock(m_listener_mutex);
    m_listeners.clear();
    m_listeners_by_name.clear();
}

void EventHub::webview_listen(const std::string& webview, std::uint64_t handler, std::string event) {
    // Listening again with the same handler id replaces its event name.
    m_webview_listeners[webview][handler] = std::move(event);
}

void EventHub::webview_unlisten(const std::string& webview, std::uint64_t handler) {
    auto it = m_webview_listeners.find(webview);
    if (it != m_webview_listeners.end()) it->second.erase(handler);
}

void EventHub::forget_webview(const std::string& webview) { m_webview_listeners.erase(webview); }

std::vector<EventTarget> EventHub::targets_of(
    const Event& event, const std::function<const std::string*(const std::string& webview)>& window_of) const {
    std::vector<EventTarget> targets;
    for (const auto& [label, handlers] : m_webview_listeners) {
        const std::string* window = window_of(label);
        if (!window) continue;
        // A target may name a webview or a window. If window `main` has a child webview `side`,
        // the target `side` reaches that webview alone, while `main` reaches both. Without a
        // target, every webview with a matching handler is included.
        if (event.target && *event.target != label && *event.target != *window) continue;
        EventTarget target{label, {}};
        for (const auto& [handler, name] : handlers)
            if (name == event.name) target.handlers.push_back(handler);
        if (!target.handlers.empty()) targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace orvia::shell::detail
