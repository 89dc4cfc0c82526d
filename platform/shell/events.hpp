#pragma once
// Named events. emit() reaches every native listener of the name and every webview that
// listens to it; emit_to() reaches the native listeners and only the webviews of one target
// (a webview label, or a window label for all of its webviews). Native listeners run on the
// emitting thread; webviews get the event on the main thread, in emit order.

#include "platform/base/result.hpp"
#include "platform/shell/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvia::shell {

struct Event {
    std::string name;
    JsonValue payload;
    std::optional<std::string> target;  // none: everyone
};

using EventListener = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// Event names: non-empty, [A-Za-z0-9-/:_] ("menu:show-about", "recording://state-changed").
[[nodiscard]] Result<void> check_event_name(std::string_view name);

// The application's request for its orderly exit: the tray's Quit emits it, and the gateway, which
// stops the agent before the exit, listens. Neither plugin knows the other, so the name lives here.
inline constexpr const char* APP_REQUEST_EXIT_EVENT = "app-request-exit";

// Typed plugin events reach the interface under "plugin:<plugin>:<event>".
std::string plugin_event_name(std::string_view plugin, std::string_view event);


class CommandSet;

// A declared event: the only way our plugins emit (AppHandle::emit). Only CommandSet::event
// makes one, so every name emitted through a key is in a catalogue, and the payload is the
// declared type, written by the shared writer.
template <class Payload>
class EventKey {
public:
    using payload_type = Payload;
    // The name on the wire ("plugin:misc:watched-path-changed", "recording://error").
    const std::string& name() const noexcept { return m_name; }

private:
    friend class CommandSet;
    explicit EventKey(std::string name) : m_name(std::move(name)) {}
    std::string m_name;
};

}  // namespace orvia::shell
