#pragma once
// The windows plugin's catalogue: the application's two well-known windows, the placements a
// window can be moved to, and the plugin's error type, with their JSON forms. The plugin's
// modules build on it; lib.hpp is the plugin's entry.

#include "platform/base/result.hpp"
#include "platform/json/args.hpp"
#include "platform/json/write.hpp"
#include "platform/shell/app.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvia::windows {

class WindowsError;
class WindowExtras;

// Placements of a window on its monitor.
enum class KnownPosition : std::uint8_t { LeftHalf, RightHalf, Center };
inline auto orvia_json_enum(std::type_identity<KnownPosition>) {
    return json::enumeration<KnownPosition>("KnownPosition", {{KnownPosition::LeftHalf, "left-half"},
                                                              {KnownPosition::RightHalf, "right-half"},
                                                              {KnownPosition::Center, "center"}});
}

// The application's well-known windows. A small value, comparable and hashable.
class OrviaWindow {
public:
    enum Kind : std::uint8_t { Main, Indicator };

    // The readers of JSON arguments fill a default value before reading.
    constexpr OrviaWindow() : m_kind(Main) {}
    constexpr OrviaWindow(Kind kind) : m_kind(kind) {}
    constexpr Kind kind() const { return m_kind; }
    constexpr bool operator==(const OrviaWindow&) const = default;

    // "main" / "indicator": the shell's window label; one window per label at a time.
    std::string_view label() const;
    // "/main" / "/indicator"
    std::string_view app_url_path() const;
    // "Main" / "Indicator", for log lines.
    std::string_view debug_text() const;

    // Exact, case-sensitive: "main" or "indicator"; any other label is none.
    static std::optional<OrviaWindow> from_label(std::string_view label);

    // {"type":"main"}: the written form of event payloads.
    nlohmann::ordered_json to_json() const { return json::write_value(*this); }

    // The open window with this label, if any; the shell's error when its loop did not answer.
    [[nodiscard]] Result<std::optional<shell::Window>, WindowsError> get(const shell::AppHandle& app) const;
    // The creation settings of this window, loading `url` (an app path, with its query).
    shell::WindowConfig builder(std::string url) const;

    // Operations on the window; a window that is not open is success without effect (and
    // false for is_visible).
    [[nodiscard]] Result<bool, WindowsError> is_visible(const shell::AppHandle& app) const;
    [[nodiscard]] Result<void, WindowsError> hide(const shell::AppHandle& app) const;
    [[nodiscard]] Result<void, WindowsError> destroy(const shell::AppHandle& app) const;
    [[nodiscard]] Result<void, WindowsError> position(const shell::AppHandle& app, KnownPosition position) const;
    [[nodiscard]] Result<void, WindowsError> navigate(const shell::AppHandle& app, std::string_view path) const;
    // Brings the window on screen, creating it (with `query` in its first address) when it
    // is not open; see ext.cpp.
    [[nodiscard]] Result<shell::Window, WindowsError> show(const shell::AppHandle& app,
                                                           std::optional<std::string> query) const;

    // On the wire the adjacently tagged object {"type": <the kind's wire name>}.
    friend auto orvia_json_fields(std::type_identity<OrviaWindow>) {
        return json::record<OrviaWindow>("OrviaWindow", json::field_key("type", &OrviaWindow::m_kind));
    }

private:
    Kind m_kind;
};

// The kinds' wire names, which are the windows' labels too.
inline auto orvia_json_enum(std::type_identity<OrviaWindow::Kind>) {
    return json::enumeration<OrviaWindow::Kind>("OrviaWindowKind",
                                                {{OrviaWindow::Main, "main"}, {OrviaWindow::Indicator, "indicator"}});
}

inline constexpr std::array<OrviaWindow, 2> ALL_WINDOWS{OrviaWindow::Main, OrviaWindow::Indicator};

inline std::string_view wire_name(KnownPosition position) { return json::wire_name_of(position); }

// A failure of the shell as the plugin carries it: its display text, and the debug form that
// log lines show.
struct ShellFailure {
    std::string message;
    std::string debug;
};

// The error of every operation of the plugin. What reaches the interface is display().
class WindowsError {
public:
    enum class Kind : std::uint8_t { MonitorNotFound, ShellError };

    // Result<void, WindowsError> keeps a value-initialised error.
    WindowsError() : WindowsError(Kind::ShellError, {}) {}

    static WindowsError monitor_not_found() { return WindowsError(Kind::MonitorNotFound, {}); }
    static WindowsError shell_error(ShellFailure failure) { return WindowsError(Kind::ShellError, std::move(failure)); }

    Kind kind() const { return m_kind; }
    // "monitor not found", or the shell error's own text.
    std::string display() const;
    // "MonitorNotFound", or "ShellError(<the shell error's debug form>)".
    std::string debug() const;

private:
    WindowsError(Kind kind, ShellFailure failure) : m_kind(kind), m_shell(std::move(failure)) {}

    Kind m_kind;
    ShellFailure m_shell;
};

template <class T>
using WindowsResult = Result<T, WindowsError>;

// A shell error as the plugin carries it; its debug form is Error("<text>").
WindowsError shell_error(const Error& error);
std::string debug_form(const Error& error);

// A shell result as the plugin carries it.
template <class T>
WindowsResult<T> from_shell(Result<T> result) {
    if (!result) return fail(shell_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

// Enlarges a window that is smaller than its kind's minimum (unless it is minimised), with an
// info line; an axis that is large enough keeps its value.
[[nodiscard]] WindowsResult<void> clamp_min_inner_size(const shell::AppHandle& app, const shell::Window& window,
                                                       OrviaWindow kind);

}  // namespace orvia::windows

template <>
struct std::hash<orvia::windows::OrviaWindow> {
    std::size_t operator()(orvia::windows::OrviaWindow window) const noexcept { return window.kind(); }
};

namespace orvia::json {

// The adjacently tagged form {"type":"main"} (a "value" member must be null, other members are
// skipped), or the array ["main", null]. Anything else is refused.
template <>
struct ValueReader<windows::OrviaWindow> {
    static std::string expected() { return "adjacently tagged enum OrviaWindow"; }
    static Result<void> read(const nlohmann::json& value, windows::OrviaWindow& out, ReadContext& context);
};

// "center", or the one-member object {"center": null}.
template <>
struct ValueReader<windows::KnownPosition> {
    static std::string expected() { return "enum KnownPosition"; }
    static Result<void> read(const nlohmann::json& value, windows::KnownPosition& out, ReadContext& context);
};

}  // namespace orvia::json
