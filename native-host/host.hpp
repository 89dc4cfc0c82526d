#pragma once
// The host itself: one reply for every request (handle_message), the status object, the event
// log, and the process loop over standard input and output.

#include <string_view>

#include <nlohmann/json.hpp>

#include "native-host/runtime_bridge.hpp"
#include "native-host/runtime_descriptor.hpp"

namespace orvia::native_host {

inline constexpr const char* NATIVE_HOST_VERSION = "0.1.0";
inline constexpr int PROTOCOL_VERSION = 1;

// Never fails: every failure is an error reply.
nlohmann::json handle_message(const nlohmann::json& request, const BridgeTimeouts& timeouts = {});

nlohmann::json descriptor_error_to_status(const RuntimeDescriptorError& error);

// Appends "{ms} method={method} detail={detail}" to <base>/logs/chrome-native-host.log, with
// control characters in the two fields escaped. Every failure is silent.
void log_native_event(std::string_view method, std::string_view detail);

// Reads requests from `in_fd` and writes replies to `out_fd` until the input ends or a framing
// or output error stops it; the start, stop and error lines go to standard error.
void run_host(int in_fd, int out_fd, const BridgeTimeouts& timeouts = {});

}  // namespace orvia::native_host
