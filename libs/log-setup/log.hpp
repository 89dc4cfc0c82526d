#pragma once
// Emitting log records. Every component logs through these macros; libs/log-setup/log_setup.hpp
// installs where the records go. Records raised before that installation are kept (the first
// EARLY_RECORD_LIMIT of them) and written, with their own times, when it happens.
//
//   ORVIA_INFO("gateway", "Agent started on port {}", port);
//   ORVIA_WARN("gateway", "Health check failed").field("attempt", n).field("url", url);
//   orvia::log::Span span(Level::info, "orvia_lib::ext", "setup_local_ai", {{"model", name}});
//
// Fields: strings are written quoted and escaped (name="text"), numbers and booleans bare;
// `orvia::log::display(x)` writes any formattable value bare. Text arguments of the message are
// written with their control characters escaped (they may come from outside); the format string
// itself is the program's own and is written as it stands.
//
// The target is evaluated twice; pass a literal or a plain variable.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvia::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// How many records raised before installation are kept; later ones are counted, and one line
// at installation says how many were dropped.
inline constexpr std::size_t EARLY_RECORD_LIMIT = 1000;

// Wraps a value so that a field writes it bare, as its display text.
template <class T>
struct Display {
    const T& value;
};
template <class T>
Display<T> display(const T& value) {
    return {value};
}

namespace detail {
std::string escape_control(std::string_view text);  // control characters as \n, \t, \u{1b}
std::string quote(std::string_view text);           // "text", with \" \\ and the escapes above

template <class T>
inline constexpr bool is_text_v = std::is_convertible_v<const T&, std::string_view>;

template <class T>
std::string render_field_value(const T& value) {
    if constexpr (is_text_v<T>) {
        return quote(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return fmt::to_string(value);
    } else {
        return escape_control(fmt::format("{}", value));
    }
}
template <class T>
std::string render_field_value(const Display<T>& value) {
    return escape_control(fmt::format("{}", value.value));
}
}  // namespace detail

// One name=value pair of a record or a span, rendered when it is made.
class Field {
public:
    template <class T>
    Field(std::string_view name, const T& value)
        : m_name(name), m_value(detail::render_field_value(value)) {}

    const std::string& name() const noexcept { return m_name; }
    const std::string& value() const noexcept { return m_value; }

private:
    std::string m_name;
    std::string m_value;
};

namespace detail {
struct Detached {};
}  // namespace detail

// A named scope that encloses every record emitted on this thread while it lives. Spans nest;
// destroy them in reverse order on the thread that made them (do not hold one across co_await).
// Like a record, a span has a level and a target: a layer whose filter does not enable them
// leaves the span out of its lines and out of span directives.
class [[nodiscard]] Span {
public:
    Span(Level level, std::string_view target, std::string_view name,
         std::initializer_list<Field> fields = {});
    // A copy outside any thread's chain, with the given parent: how kept records keep their spans.
    Span(detail::Detached, const Span& original, const Span* parent);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    // Adds a field that later records inside the span show.
    void record(Field field);

    Level level() const noexcept { return m_level; }
    const std::string& target() const noexcept { return m_target; }
    const std::string& name() const noexcept { return m_name; }
    const std::vector<Field>& fields() const noexcept { return m_fields; }
    const Span* parent() const noexcept { return m_parent; }

private:
    Level m_level;
    std::string m_target;
    std::string m_name;
    std::vector<Field> m_fields;
    const Span* m_parent;
    bool m_on_thread;  // linked into this thread's chain
};

// For bridges from other libraries' logging (GLib and the like): a record whose text came from
// elsewhere, filtered and written like our own; its message is escaped whole.
void emit_external(Level level, std::string_view target, std::string_view message,
                   const char* file = nullptr, int line = 0);

namespace detail {

// Whether any installed layer wants this record; before installation, whether the filter the
// layers will get wants it (it is then kept).
bool enabled(Level level, std::string_view target) noexcept;

struct EscapedText {
    std::string_view text;
};

template <class T>
decltype(auto) escape_argument(const T& value) {
    if constexpr (is_text_v<T> && !std::is_same_v<T, char>) {
        return EscapedText{std::string_view(value)};
    } else {
        return (value);
    }
}

class Record {
public:
    Record(Level level, std::string_view target, const char* file, int line) noexcept
        : m_level(level), m_target(target), m_file(file), m_line(line) {}

    template <class... Args>
    Record& message(fmt::format_string<Args...> format, Args&&... args) {
        auto escaped = std::make_tuple(escape_argument(args)...);
        std::apply(
            [&](auto&... converted) {
                fmt::vformat_to(std::back_inserter(m_message), fmt::string_view(format),
                                fmt::make_format_args(converted...));
            },
            escaped);
        return *this;
    }

    template <class T>
    Record& field(std::string_view name, const T& value) {
        m_fields.emplace_back(name, value);
        return *this;
    }

    void emit();

private:
    Level m_level;
    std::string_view m_target;
    const char* m_file;
    int m_line;
    fmt::memory_buffer m_message;
    std::vector<Field> m_fields;
};

struct Emit {
    void operator&(Record& record) const { record.emit(); }
};

}  // namespace detail
}  // namespace orvia::log

template <>
struct fmt::formatter<orvia::log::detail::EscapedText> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const orvia::log::detail::EscapedText& text, FormatContext& ctx) const {
        std::string escaped = orvia::log::detail::escape_control(text.text);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(escaped), ctx);
    }
};

// The record is built and written only when some layer wants it; fields chain after the macro.
#define ORVIA_LOG(level, target, ...)                                             \
    !::orvia::log::detail::enabled((level), (target))                             \
        ? (void)0                                                                 \
        : ::orvia::log::detail::Emit{} &                                          \
              ::orvia::log::detail::Record((level), (target), __FILE__, __LINE__) \
                  .message(__VA_ARGS__)

#define ORVIA_TRACE(target, ...) ORVIA_LOG(::orvia::log::Level::trace, target, __VA_ARGS__)
#define ORVIA_DEBUG(target, ...) ORVIA_LOG(::orvia::log::Level::debug, target, __VA_ARGS__)
#define ORVIA_INFO(target, ...) ORVIA_LOG(::orvia::log::Level::info, target, __VA_ARGS__)
#define ORVIA_WARN(target, ...) ORVIA_LOG(::orvia::log::Level::warn, target, __VA_ARGS__)
#define ORVIA_ERROR(target, ...) ORVIA_LOG(::orvia::log::Level::error, target, __VA_ARGS__)
