#pragma once
// One request to the agent runtime over a fresh loopback WebSocket, and its one reply.
// The WebSocket client lives in runtime_bridge.cpp alone (it compiles slowly).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "native-host/runtime_descriptor.hpp"
#include "platform/base/result.hpp"

namespace orvia::native_host {

struct BridgeTimeouts {
    std::chrono::milliseconds connect{1500};
    std::chrono::milliseconds read{20000};
    std::chrono::milliseconds write{20000};
};

struct RuntimeBridgeError {
    enum class Kind {
        UrlInvalid,
        UrlUnsupported,
        UrlMissingHost,
        UrlMissingPort,
        HostResolveFailed,
        ConnectFailed,
        HandshakeFailed,
        RequestSendFailed,
        ResponseReadFailed,
        ResponseInvalid,
        RequestInvalid,
    };
    Kind kind;
    std::string text;  // the carried text (the scheme for UrlUnsupported)
};

// "native-host-{pid}-{ms}".
std::string make_request_id();

// Of the resolver's answers, the first loopback one (127.0.0.0/8 or ::1).
std::optional<sockaddr_storage> first_loopback(const std::vector<sockaddr_storage>& addresses);

// Work of the caller's that can overlap the runtime's handling of the WebSocket handshake: it
// is called once the handshake has started, and not at all when the call fails before that.
using WhileHandshaking = std::function<void()>;

Result<nlohmann::json, RuntimeBridgeError> send_runtime_payload(std::string_view ws_url,
                                                                const nlohmann::json& payload,
                                                                std::string_view request_id,
                                                                const BridgeTimeouts& timeouts = {},
                                                                const WhileHandshaking& while_handshaking = {});

// The runtime's version, or none when its status reply carries none.
Result<std::optional<std::string>, RuntimeBridgeError> probe_runtime(
    const RuntimeConnectionDescriptor& descriptor, const BridgeTimeouts& timeouts = {});

Result<nlohmann::json, RuntimeBridgeError> forward_runtime_request(
    const RuntimeConnectionDescriptor& descriptor, const nlohmann::json& message,
    const BridgeTimeouts& timeouts = {}, const WhileHandshaking& while_handshaking = {});

// {"code": ..., "message": ...}
nlohmann::json bridge_error_to_value(const RuntimeBridgeError& error);

}  // namespace orvia::native_host
