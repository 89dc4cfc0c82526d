/*
 * Turns structured GLib records into records of the logging pipeline. GLib calls the writer with
 * an array of fields; the writer picks out the domain, message and source position, maps the level
 * flags and emits the result.
 */
#include "src/glib_log.hpp"

#include "libs/log-setup/log_setup.hpp"

#include <glib.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvia_lib {
namespace {

// GLib marks a null-terminated string with a negative length and otherwise gives a byte count. The
// view borrows the record's memory, so it must not outlive the writer call.
std::string_view value_of(const GLogField& field) {
    if (!field.value) return {};
    const char* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain, message, line_text;
    std::optional<std::string> file;
    for (gsize i = 0; i < count; ++i) {
        const char* key = fields[i].key;
        if (std::strcmp(key, "GLIB_DOMAIN") == 0) domain = value_of(fields[i]);
        else if (std::strcmp(key, "MESSAGE") == 0) message = value_of(fields[i]);
        else if (std::strcmp(key, "CODE_FILE") == 0) file = std::string(value_of(fields[i]));
        else if (std::strcmp(key, "CODE_LINE") == 0) line_text = value_of(fields[i]);
    }
    // Stays 0 when CODE_LINE is absent or does not start with a number, since from_chars then
    // leaves it untouched.
    int line = 0;
    std::from_chars(line_text.data(), line_text.data() + line_text.size(), line);
    const std::string target = domain.empty() ? std::string("glib") : "glib::" + std::string(domain);
    orvia::log::emit_external(glib_record_level(flags), target, message, file ? file->c_str() : nullptr, line);
    // GLib aborts after a fatal record; before logging is installed it would otherwise be seen nowhere.
    if ((flags & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0 && !orvia::log::is_installed())
        g_log_writer_standard_streams(flags, fields, count, nullptr);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

orvia::log::Level glib_record_level(int flags) {
    using orvia::log::Level;
    // The flags can combine a level with bits such as G_LOG_FLAG_FATAL, so bits are tested instead
    // of comparing values: a fatal warning still maps to warn.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::error;
    if (flags & G_LOG_LEVEL_WARNING) return Level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::info;
    return Level::debug;
}

void install_glib_log_writer() {
    // GLib allows one writer per process and treats a second as an error.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace orvia_lib
