#include "libs/log-setup/log.hpp"

#include "libs/log-setup/pipeline.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"

#include <unistd.h>

#include <cerrno>

namespace orvia::log {
namespace detail {

std::atomic<Pipeline*> g_pipeline{nullptr};

namespace {

thread_local Span* t_current_span = nullptr;

// Zero, or the error number of the failed write.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::string escape_control(std::string_view text) { return text::escape_control_chars(text); }

std::string quote(std::string_view text) { return text::quote_path(text); }

const Span* current_span() noexcept { return t_current_span; }

bool enabled(Level level, std::string_view target) noexcept {
    Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    if (!pipeline || !pipeline->any_enabled || level < pipeline->least_level) return false;
    const Span* scope = t_current_span;
    return pipeline->console_filter.enabled(level, target, scope) ||
           pipeline->file_filter.enabled(level, target, scope);
}

void Pipeline::write(const Event& event) {
    auto now = clock();
    thread_local fmt::memory_buffer line;
    if (console_fd >= 0 && console_filter.enabled(event.level, event.target, event.scope)) {
        line.clear();
        format_line(line, event, now, LineStyle{.ansi = true, .location = true});
        std::lock_guard guard(console_lock);
        if (int error = write_all(console_fd, std::string_view(line.data(), line.size()));
            error && !console_failure_reported) {
            console_failure_reported = true;
            std::string report = fmt::format("orvia log: write to the console failed: {}\n",
                                             text::io_error_text(error));
            write_all(STDERR_FILENO, report);
        }
    }
    if (file && file_filter.enabled(event.level, event.target, event.scope)) {
        line.clear();
        format_line(line, event, now, LineStyle{.ansi = false, .location = false});
        file->write(std::string_view(line.data(), line.size()), now);
    }
}

void Record::emit() {
    Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    if (!pipeline) return;
    pipeline->write(Event{m_level, m_target, m_file, m_line,
                          std::string_view(m_message.data(), m_message.size()), &m_fields,
                          t_current_span});
}

}  // namespace detail

Span::Span(std::string_view name, std::initializer_list<Field> fields)
    : m_name(name), m_fields(fields), m_parent(detail::t_current_span) {
    detail::t_current_span = this;
}

Span::~Span() { detail::t_current_span = m_parent; }

void Span::record(Field field) { m_fields.push_back(std::move(field)); }

void emit_external(Level level, std::string_view target, std::string_view message, const char* file,
                   int line) {
    if (!detail::enabled(level, target)) return;
    detail::Pipeline* pipeline = detail::g_pipeline.load(std::memory_order_acquire);
    std::string escaped = detail::escape_control(message);
    pipeline->write(Event{level, target, file, line, escaped, nullptr, detail::t_current_span});
}

}  // namespace orvia::log
