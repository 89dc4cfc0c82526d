/*
 * Gives the window kinds and the plugin's errors their text forms, and reads window kinds and
 * placements back from JSON. Labels and wire names of a kind come from one enum table, so label(),
 * from_label() and the JSON reader agree on the spelling. Both ValueReader::read functions end in
 * read_unit_variant, which matches a name against its type's table; the window reader first
 * unwraps the tagged object or two-element array around that name. Input is checked step by step,
 * and the first rule it breaks decides the error returned.
 */
#include "plugins/windows/catalogue.hpp"

#include <fmt/format.h>

namespace orvia::windows {

std::string_view OrviaWindow::label() const { return json::wire_name_of(m_kind); }

std::string_view OrviaWindow::app_url_path() const { return m_kind == Main ? "/main" : "/indicator"; }

std::string_view OrviaWindow::debug_text() const { return m_kind == Main ? "Main" : "Indicator"; }

std::optional<OrviaWindow> OrviaWindow::from_label(std::string_view label) {
    for (const auto& kind : orvia_json_enum(std::type_identity<Kind>{}).values)
        if (kind.wire == label) return OrviaWindow(kind.value);
    return std::nullopt;
}

std::string WindowsError::display() const {
    return m_kind == Kind::MonitorNotFound ? std::string("monitor not found") : m_shell.message;
}

std::string WindowsError::debug() const {
    return m_kind == Kind::MonitorNotFound ? std::string("MonitorNotFound") : fmt::format("ShellError({})", m_shell.debug);
}

}  // namespace orvia::windows

namespace orvia::json {

namespace {

// Reads a unit variant by its wire name: a string, or an object with that one key and a null value.
template <class E>
Result<E> read_unit_variant(const nlohmann::json& value) {
    const auto names = orvia_json_enum(std::type_identity<E>{}).values;
    const std::size_t N = names.size();
    // Stays null for the plain string form, so the check for a null value below applies to the
    // object form alone.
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
    for (const auto& variant : names) {
        if (variant.wire != name) continue;
        // Checked only after the name has matched: {"center": 5} fails on the 5, while {"middle":
        // 5} is reported as an unknown variant.
        if (content && !content->is_null()) return fail(invalid_type(*content, "unit variant"));
        return variant.value;
    }
    std::string expected;
    // Two names read "`main` or `indicator`"; the three placements read "one of `left-half`,
    // `right-half`, `center`".
    if (N == 2) {
        expected = fmt::format("`{}` or `{}`", names[0].wire, names[1].wire);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i].wire);
    }
    return fail(Error{fmt::format("unknown variant `{}`, expected {}", name, expected)});
}

Result<void> read_window_tag(const nlohmann::json& tag, windows::OrviaWindow& out) {
    out = ORVIA_TRY(read_unit_variant<windows::OrviaWindow::Kind>(tag));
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
            // The scope ends before the content is checked, so only an error in the tag is raised
            // inside element 0.
            auto scope = context.enter(std::size_t{0});
            ORVIA_TRY(read_window_tag(value[0], out));
        }
        // `out` already holds the kind here, so a refused content leaves it changed; go by the
        // result.
        return require_unit_content(value[1]);
    }
    if (!value.is_object()) return fail(invalid_type(value, expected()));
    // A parsed object keeps one value per key, so a repeated key can be learnt only from the
    // context.
    if (context.is_duplicate("type")) return fail(detail::duplicate_field("type"));
    if (context.is_duplicate("value")) return fail(detail::duplicate_field("value"));
    const auto tag = value.find("type");
    if (tag == value.end()) return fail(detail::missing_field("type"));
    {
        auto scope = context.enter("type");
        ORVIA_TRY(read_window_tag(*tag, out));
    }
    // Unlike the array form, which needs both elements, the object may leave its content out.
    if (const auto content = value.find("value"); content != value.end()) return require_unit_content(*content);
    return {};
}

Result<void> ValueReader<windows::KnownPosition>::read(const nlohmann::json& value, windows::KnownPosition& out,
                                                       ReadContext&) {
    out = ORVIA_TRY(read_unit_variant<windows::KnownPosition>(value));
    return {};
}

}  // namespace orvia::json
