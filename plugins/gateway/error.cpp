#include "plugins/gateway/error.hpp"

#include "platform/text/io_error.hpp"

namespace orvia::gateway {

std::string_view wire_name(GatewayStatus status) {
    switch (status) {
        case GatewayStatus::Stopped: return "stopped";
        case GatewayStatus::Starting: return "starting";
        case GatewayStatus::Running: return "running";
        case GatewayStatus::Error: return "error";
    }
    return "error";
}

std::string_view log_name(GatewayStatus status) {
    switch (status) {
        case GatewayStatus::Stopped: return "Stopped";
        case GatewayStatus::Starting: return "Starting";
        case GatewayStatus::Running: return "Running";
        case GatewayStatus::Error: return "Error";
    }
    return "Error";
}

namespace {
template <class T>
shell::JsonValue optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    return shell::JsonValue(*value);
}
}  // namespace

shell::JsonValue GatewayInfo::to_json() const {
    shell::JsonValue out = shell::JsonValue::object();
    out["status"] = std::string(wire_name(status));
    out["port"] = port;
    out["pid"] = optional_json(pid);
    out["token"] = token;
    out["uptime_secs"] = optional_json(uptime_secs);
    out["home_dir"] = home_dir;
    out["skills_dir"] = skills_dir;
    out["workspace_dir"] = workspace_dir;
    out["error"] = optional_json(error);
    return out;
}

GatewayError GatewayError::file(int errnum) { return {Kind::File, text::io_error_text(errnum)}; }

std::string GatewayError::display() const {
    switch (m_kind) {
        case Kind::Agent:
        case Kind::Path: return m_text;
        case Kind::File: return "File error: " + m_text;
        case Kind::App: return "App error: " + m_text;
    }
    return m_text;
}

}  // namespace orvia::gateway
