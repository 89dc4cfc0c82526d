#include "plugins/windows/lib.hpp"

#include "plugins/windows/commands.hpp"
#include "plugins/windows/events.hpp"
#include "plugins/windows/ext.hpp"
#include "plugins/windows/extras.hpp"
#include "plugins/windows/state.hpp"

#include "platform/base/fatal.hpp"

#include <set>

#include <fmt/format.h>

namespace orvia::windows {

std::string_view OrviaWindow::label() const { return m_kind == Main ? MAIN_WINDOW_LABEL : INDICATOR_WINDOW_LABEL; }

std::string_view OrviaWindow::app_url_path() const { return m_kind == Main ? "/main" : "/indicator"; }

std::string_view OrviaWindow::debug_text() const { return m_kind == Main ? "Main" : "Indicator"; }

std::optional<OrviaWindow> OrviaWindow::from_label(std::string_view label) {
    if (label == MAIN_WINDOW_LABEL) return OrviaWindow::Main;
    if (label == INDICATOR_WINDOW_LABEL) return OrviaWindow::Indicator;
    return std::nullopt;
}

nlohmann::ordered_json OrviaWindow::to_json() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["type"] = std::string(label());
    return object;
}

std::string_view wire_name(KnownPosition position) {
    switch (position) {
    case KnownPosition::LeftHalf: return KNOWN_POSITION_NAMES[0];
    case KnownPosition::RightHalf: return KNOWN_POSITION_NAMES[1];
    case KnownPosition::Center: return KNOWN_POSITION_NAMES[2];
    }
    return KNOWN_POSITION_NAMES[2];
}

std::string WindowsError::display() const {
    return m_kind == Kind::MonitorNotFound ? std::string("monitor not found") : m_shell.message;
}

std::string WindowsError::debug() const {
    return m_kind == Kind::MonitorNotFound ? std::string("MonitorNotFound") : fmt::format("ShellError({})", m_shell.debug);
}

std::unique_ptr<shell::Plugin> init() { return init(std::make_shared<ShellExtras>()); }

std::unique_ptr<shell::Plugin> init(std::shared_ptr<WindowExtras> chosen) {
    std::set<std::string_view> declared;
    for (const std::string_view event : EVENT_NAMES)
        if (!declared.insert(event).second) fatal(fmt::format("typed event `{}` is declared twice", event));
    return shell::PluginBuilder(std::string(PLUGIN_NAME))
        .setup([chosen = std::move(chosen)](shell::AppHandle& app) -> Result<void> {
            TypedEventRegistry& registry = TypedEventRegistry::of(app);
            for (const std::string_view event : EVENT_NAMES) registry.record(event, std::string(PLUGIN_NAME));
            app.manage(std::make_shared<State>());
            manage_extras(app, chosen);
            static_cast<void>(observer_slot(app));
            return {};
        })
        .commands(command_table())
        .build();
}

}  // namespace orvia::windows

namespace orvia::json {

namespace {

// Reads a unit variant by name: a string, or an object with that one key and a null value.
template <std::size_t N>
Result<std::size_t> read_unit_variant(const nlohmann::json& value, const std::array<std::string_view, N>& names) {
    const nlohmann::json* content = nullptr;
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        if (value.size() != 1) return fail(invalid_value(value, "map with a single key"));
        name = value.begin().key();
        content = &value.begin().value();
    } else {
        return fail(invalid_type(value, "string or map"));
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] != name) continue;
        if (content && !content->is_null()) return fail(invalid_type(*content, "unit variant"));
        return i;
    }
    std::string expected;
    if (N == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    }
    return fail(Error{fmt::format("unknown variant `{}`, expected {}", name, expected)});
}

Result<void> read_window_tag(const nlohmann::json& tag, windows::OrviaWindow& out) {
    const std::size_t index = ORVIA_TRY(read_unit_variant(tag, windows::WINDOW_LABELS));
    out = index == 0 ? windows::OrviaWindow::Main : windows::OrviaWindow::Indicator;
    return {};
}

Result<void> require_unit_content(const nlohmann::json& content) {
    if (!content.is_null()) return fail(invalid_type(content, "unit"));
    return {};
}

}  // namespace

Result<void> ValueReader<windows::OrviaWindow>::read(const nlohmann::json& value, windows::OrviaWindow& out,
                                                     ReadContext& context) {
    if (value.is_array()) {
        if (value.size() < 2) return fail(detail::invalid_length(value.size(), expected()));
        if (value.size() > 2) return fail(detail::invalid_length(value.size(), "fewer elements in array"));
        {
            auto scope = context.enter(std::size_t{0});
            ORVIA_TRY(read_window_tag(value[0], out));
        }
        return require_unit_content(value[1]);
    }
    if (!value.is_object()) return fail(invalid_type(value, expected()));
    if (context.is_duplicate("type")) return fail(detail::duplicate_field("type"));
    if (context.is_duplicate("value")) return fail(detail::duplicate_field("value"));
    const auto tag = value.find("type");
    if (tag == value.end()) return fail(detail::missing_field("type"));
    {
        auto scope = context.enter("type");
        ORVIA_TRY(read_window_tag(*tag, out));
    }
    if (const auto content = value.find("value"); content != value.end()) return require_unit_content(*content);
    return {};
}

Result<void> ValueReader<windows::KnownPosition>::read(const nlohmann::json& value, windows::KnownPosition& out,
                                                       ReadContext&) {
    const std::size_t index = ORVIA_TRY(read_unit_variant(value, windows::KNOWN_POSITION_NAMES));
    out = static_cast<windows::KnownPosition>(index);
    return {};
}

}  // namespace orvia::json
