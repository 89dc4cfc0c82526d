/*
 * Renders one event as a single line of text, with or without terminal colours. format_line
 * appends the time, level, enclosing spans, target, optional source location, message and fields
 * in that order, and the helpers add to the same buffer. Nothing here clears the buffer or writes
 * it out, so the caller empties it before each line. The style's filter affects only which spans
 * are shown; whether the event is written at all is decided before the call.
 */
#include "libs/log-setup/line_format.hpp"

#include "libs/log-setup/filter.hpp"

#include <ctime>
#include <iterator>

namespace orvia::log {
namespace {

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

// Each text is five characters wide, with a blank before INFO and WARN, so what follows the level
// lines up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return "?????";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    return "";
}

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text); }

// RESET ends every active style, not just this one, so styled pieces cannot be nested inside each
// other.
void styled(fmt::memory_buffer& out, bool ansi, std::string_view style, std::string_view text) {
    if (ansi) append(out, style);
    append(out, text);
    if (ansi) append(out, RESET);
}

void append_fields(fmt::memory_buffer& out, const std::vector<Field>& fields, bool ansi,
                   bool leading_blank) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0 || leading_blank) append(out, " ");
        styled(out, ansi, ITALIC, fields[i].name());
        styled(out, ansi, DIM, "=");
        append(out, fields[i].value());
    }
}

void append_spans(fmt::memory_buffer& out, const Span* scope, bool ansi, const Filter* filter) {
    // Outermost first: collect the chain, then walk it backwards.
    const Span* chain[64];
    std::size_t depth = 0;
    // Spans the filter leaves out take no slot. When more than 64 remain, the walk stops and the
    // outermost ones are missing from the line.
    for (const Span* span = scope; span && depth < std::size(chain); span = span->parent())
        if (!filter || filter->span_enabled(*span)) chain[depth++] = span;
    if (depth == 0) return;
    while (depth > 0) {
        // With scope b inside a, chain holds b then a, and counting down prints "a:b:" before the
        // closing blank.
        const Span* span = chain[--depth];
        styled(out, ansi, BOLD, span->name());
        if (!span->fields().empty()) {
            styled(out, ansi, BOLD, "{");
            append_fields(out, span->fields(), ansi, false);
            styled(out, ansi, BOLD, "}");
        }
        styled(out, ansi, DIM, ":");
    }
    append(out, " ");
}

}  // namespace

void format_local_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto since_epoch = now.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    // duration_cast rounds toward zero, so a time before the epoch leaves negative milliseconds.
    // At -0.25 s, secs is 0 and millis -250, which become -1 and 750.
    if (millis < 0) {
        secs -= seconds(1);
        millis += 1000;
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // localtime_r fills the caller's struct, so threads formatting at once do not share a result.
    if (!localtime_r(&t, &local)) {
        append(out, "<unknown time>");
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min,
                   local.tm_sec, millis);
}

std::string_view relative_source_path(const char* file) noexcept {
    if (!file) return {};
    std::string_view path(file);
#ifdef ORVIA_SOURCE_ROOT
    // The slash belongs to the prefix, so a root of "/work" does not shorten "/workshop/a.cpp".
    // The result is a view into file and lives only as long as that string.
    constexpr std::string_view root = ORVIA_SOURCE_ROOT "/";
    if (path.starts_with(root)) path.remove_prefix(root.size());
#endif
    return path;
}

void format_line(fmt::memory_buffer& out, const Event& event,
                 std::chrono::system_clock::time_point now, LineStyle style) {
    bool ansi = style.ansi;
    if (ansi) append(out, DIM);
    format_local_time(out, now);
    if (ansi) append(out, RESET);
    append(out, " ");
    styled(out, ansi, level_colour(event.level), level_text(event.level));
    append(out, " ");
    append_spans(out, event.scope, ansi, style.filter);
    if (ansi) append(out, DIM);
    append(out, event.target);
    append(out, ":");
    if (ansi) append(out, RESET);
    append(out, " ");
    if (style.location && event.file) {
        if (ansi) append(out, DIM);
        fmt::format_to(std::back_inserter(out), "{}:{}:", relative_source_path(event.file),
                       event.line);
        if (ansi) append(out, RESET);
        append(out, " ");
    }
    append(out, event.message);
    // A blank already stands before the message, so with an empty message the first field must not
    // add a second one.
    if (event.fields) append_fields(out, *event.fields, ansi, !event.message.empty());
    append(out, "\n");
}

}  // namespace orvia::log
