#pragma once
// The gateway's shared vocabulary: the agent's status, the snapshot the interface receives,
// and the plugin's error type, whose display text is what a failed gateway command answers.

#include "platform/base/result.hpp"
#include "platform/fs/error.hpp"
#include "platform/json/args.hpp"
#include "platform/shell/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::gateway {

// "gateway:status-changed": sent to every listener with a GatewayInfo after each real change.
inline constexpr const char* STATUS_CHANGED_EVENT = "gateway:status-changed";

enum class GatewayStatus : std::uint8_t { Stopped, Starting, Running, Error };

// "stopped", "starting", "running", "error": the wire form.
std::string_view wire_name(GatewayStatus status);
inline auto orvia_json_enum(std::type_identity<GatewayStatus>) {
    return json::enumeration<GatewayStatus>("GatewayStatus", {{GatewayStatus::Stopped, "stopped"},
                                                              {GatewayStatus::Starting, "starting"},
                                                              {GatewayStatus::Running, "running"},
                                                              {GatewayStatus::Error, "error"}});
}
// "Stopped", "Starting", "Running", "Error": the form in log lines.
std::string_view log_name(GatewayStatus status);

// The snapshot of the gateway's state; serialised with its nine keys in this order, absent
// optionals as null. Paths that cannot be resolved are empty strings, never null.
struct GatewayInfo {
    GatewayStatus status = GatewayStatus::Starting;
    std::uint16_t port = 0;
    std::optional<std::uint32_t> pid;
    std::string token;
    std::optional<std::uint64_t> uptime_secs;
    std::string home_dir;
    std::string skills_dir;
    std::string workspace_dir;
    std::optional<std::string> error;

    shell::JsonValue to_json() const;
};
ORVIA_JSON_RECORD_AS_DECLARED(GatewayInfo, status, port, pid, token, uptime_secs, home_dir, skills_dir, workspace_dir,
                              error)

class GatewayError {
public:
    enum class Kind : std::uint8_t { Agent, Path, File, App };

    GatewayError() = default;  // for Result<void, GatewayError>
    static GatewayError agent(std::string text) { return {Kind::Agent, std::move(text)}; }
    static GatewayError path(std::string text) { return {Kind::Path, std::move(text)}; }
    // An operating-system error: "File error: <description> (os error <n>)".
    static GatewayError file(int errnum);
    // A file step's error: by its number when it has one, else by its text.
    static GatewayError file(const files::FileError& error) {
        return error.code != 0 ? file(error.code) : file_text(error.text);
    }
    // An I/O error whose text is known already ("<description> (os error <n>)").
    static GatewayError file_text(std::string io_text) { return {Kind::File, std::move(io_text)}; }
    static GatewayError app(std::string text) { return {Kind::App, std::move(text)}; }

    Kind kind() const noexcept { return m_kind; }
    const std::string& text() const noexcept { return m_text; }
    // Agent and Path: the text; File: "File error: {}"; App: "App error: {}".
    std::string display() const;

    bool operator==(const GatewayError&) const = default;

private:
    GatewayError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind = Kind::Agent;
    std::string m_text;
};

template <class T>
using GatewayResult = Result<T, GatewayError>;

}  // namespace orvia::gateway
