/*
 * Turns the gateway's status, snapshot and errors into the text and JSON that the interface and
 * the logs show.
 */
#include "plugins/gateway/error.hpp"

#include "platform/json/write.hpp"

#include "platform/text/io_error.hpp"

namespace orvia::gateway {

std::string_view wire_name(GatewayStatus status) { return json::wire_name_of(status); }

std::string_view log_name(GatewayStatus status) {
    switch (status) {
        case GatewayStatus::Stopped: return "Stopped";
        case GatewayStatus::Starting: return "Starting";
        case GatewayStatus::Running: return "Running";
        case GatewayStatus::Error: return "Error";
    }
    // Reached only by a value outside the four enumerators, for instance one made by a cast.
    return "Error";
}


shell::JsonValue GatewayInfo::to_json() const { return json::write_value(*this); }

GatewayError GatewayError::file(int errnum) { return {Kind::File, text::io_error_text(errnum)}; }

// Agent and Path texts are shown as they stand; on Linux file(2) gives "File error: No such file
// or directory (os error 2)".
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
