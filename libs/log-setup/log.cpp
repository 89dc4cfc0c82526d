/*
 * Carries log records from the threads that raise them to the console and the log file, and keeps
 * early ones until a pipeline exists. dispatch hands an event to the pipeline in g_pipeline or,
 * while that is null, to keep_early, which copies it. publish writes the kept records and then
 * stores the pipeline under the same lock, so a record is either kept or sent on. Spans form a
 * chain for each thread through t_current_span, and filters and formatting read that chain as the
 * event's scope.
 */
#include "libs/log-setup/log.hpp"

#include "libs/log-setup/log_setup.hpp"
#include "libs/log-setup/pipeline.hpp"
#include "platform/fs/write_all.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/io_error.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace orvia::log {
namespace detail {

// Null until publish stores a pipeline. That release store pairs with the acquire loads, so a
// thread that sees the pointer also sees the finished pipeline.
std::atomic<Pipeline*> g_pipeline{nullptr};

namespace {

thread_local const Span* t_current_span = nullptr;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A record raised before installation, with copies of everything it points to.
struct EarlyRecord {
    Level level;
    std::string target;
    // Optional, so that an event without a file stays distinct from one with an empty path.
    std::optional<std::string> file;
    int line;
    std::string message;
    std::vector<Field> fields;
    // Held by pointer because each child keeps its parent's address, which must stay valid when
    // the vector grows or the record is moved.
    std::vector<std::unique_ptr<Span>> spans;  // outermost first, each the parent of the next
    std::chrono::system_clock::time_point time;
};

struct EarlyRecords {
    // Held while a record is kept and while installation writes the kept ones and publishes the
    // pipeline, so that no record falls between the two and the order stays the raised one.
    std::mutex lock;
    std::vector<EarlyRecord> records;
    std::size_t dropped = 0;
    Clock clock;
};

// Never destroyed: records may still be raised while the process ends.
EarlyRecords& early() {
    static auto* records = new EarlyRecords;
    return *records;
}

// The filter the layers will get, read when the first record is raised before installation.
std::atomic<Filter*> g_early_filter{nullptr};

const Filter& early_filter() {
    Filter* filter = g_early_filter.load(std::memory_order_acquire);
    if (filter) return *filter;
    auto made = std::make_unique<Filter>(build_log_filter());
    // Several threads may build a filter at once, but one exchange succeeds. A failed exchange
    // loads the winner into filter, and the loser's own copy is freed on return.
    if (g_early_filter.compare_exchange_strong(filter, made.get(), std::memory_order_acq_rel))
        return *made.release();
    return *filter;
}

// True when the record was kept or dropped; false when the pipeline is installed meanwhile.
bool keep_early(const Event& event) {
    EarlyRecords& kept = early();
    std::lock_guard guard(kept.lock);
    // Checked again under the lock because publish may have finished since dispatch looked.
    // Without this a record could be kept after the kept ones were written.
    if (g_pipeline.load(std::memory_order_acquire)) return false;
    // At the limit the newest records are counted and discarded, so the ones that survive are the
    // first raised.
    if (kept.records.size() >= EARLY_RECORD_LIMIT) {
        ++kept.dropped;
        return true;
    }
    EarlyRecord record{event.level,
                       std::string(event.target),
                       event.file ? std::optional<std::string>(event.file) : std::nullopt,
                       event.line,
                       std::string(event.message),
                       event.fields ? *event.fields : std::vector<Field>{},
                       {},
                       kept.clock ? kept.clock() : std::chrono::system_clock::now()};
    std::vector<const Span*> chain;
    for (const Span* span = event.scope; span; span = span->parent()) chain.push_back(span);
    // The walk collects the innermost span first; reversing it means each copy's parent has been
    // made before the copy needs it.
    std::reverse(chain.begin(), chain.end());
    for (const Span* span : chain) {
        const Span* parent = record.spans.empty() ? nullptr : record.spans.back().get();
        record.spans.push_back(std::make_unique<Span>(Detached{}, *span, parent));
    }
    kept.records.push_back(std::move(record));
    return true;
}

void dispatch(const Event& event) {
    Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    if (!pipeline) {
        if (keep_early(event)) return;
        // keep_early returns false only after seeing a pipeline, so this load finds one.
        pipeline = g_pipeline.load(std::memory_order_acquire);
    }
    pipeline->write(event, pipeline->clock());
}

// Zero, or the error number of the failed write (EIO for a write that took nothing).
int write_all(int fd, std::string_view text) {
    auto written = files::write_all(fd, text);
    if (written) return 0;
    // A failure without an error number becomes EIO, because zero already means success to the
    // caller.
    return written.error().code != 0 ? written.error().code : EIO;
}

}  // namespace

std::string escape_control(std::string_view text) { return text::escape_control_chars(text); }

std::string quote(std::string_view text) { return text::quote_path(text); }

const Span* current_span() noexcept { return t_current_span; }

bool enabled(Level level, std::string_view target) noexcept {
    Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
    const Span* scope = t_current_span;
    if (!pipeline) return early_filter().enabled(level, target, scope);
    // Rejects most disabled records by a cheap comparison, before either filter goes through its
    // directives.
    if (!pipeline->any_enabled || level < pipeline->least_level) return false;
    return pipeline->console_filter.enabled(level, target, scope) ||
           pipeline->file_filter.enabled(level, target, scope);
}

void Pipeline::write(const Event& event, std::chrono::system_clock::time_point now) {
    // One buffer per thread is reused for both outputs, so each clears it first. The line is
    // formatted before the console lock is taken, which keeps that lock short.
    thread_local fmt::memory_buffer line;
    if (console_fd >= 0 && console_filter.enabled(event.level, event.target, event.scope)) {
        line.clear();
        format_line(line, event, now,
                    LineStyle{.ansi = console_ansi, .location = true, .filter = &console_filter});
        std::lock_guard guard(console_lock);
        // The lock covers the flag as well as the write, so just the first console failure is
        // reported, on standard error. The result of that report is ignored.
        if (int error = write_all(console_fd, std::string_view(line.data(), line.size()));
            error && !console_failure_reported) {
            console_failure_reported = true;
            std::string report = fmt::format("orvia log: write to the console failed: {}\n",
                                             text::io_error_text(error));
            write_all(STDERR_FILENO, report);
        }
    }
    // The line is formatted anew because the file has no colours or location and its own filter
    // chooses the spans shown.
    if (file && file_filter.enabled(event.level, event.target, event.scope)) {
        line.clear();
        format_line(line, event, now,
                    LineStyle{.ansi = false, .location = false, .filter = &file_filter});
        file->write(std::string_view(line.data(), line.size()), now);
    }
}

namespace {

// Under the lock of the kept records.
void write_kept(EarlyRecords& kept, Pipeline& pipeline) {
    // Kept records pass through both output filters like new ones, but carry the time at which
    // they were raised.
    for (const EarlyRecord& record : kept.records) {
        pipeline.write(Event{record.level, record.target,
                             record.file ? record.file->c_str() : nullptr, record.line,
                             record.message, &record.fields,
                             record.spans.empty() ? nullptr : record.spans.back().get()},
                       record.time);
    }
    if (kept.dropped > 0) {
        std::string message = fmt::format(
            "{} records raised before logging was installed were dropped (the first {} were kept)",
            kept.dropped, EARLY_RECORD_LIMIT);
        pipeline.write(Event{Level::warn, "orvia_log", __FILE__, __LINE__, message, nullptr, nullptr},
                       pipeline.clock());
    }
    // Clearing both means a second call does not write the same records or the same warning again.
    kept.records.clear();
    kept.dropped = 0;
}

}  // namespace

// Kept records are written before the pointer is stored, so they precede those other threads send
// directly. With hold_kept they wait for write_kept_records, and newer records may be written
// first. Nothing called before the store may raise a record on this thread, since keep_early would
// wait for the lock held here.
void publish(std::unique_ptr<Pipeline> pipeline, bool hold_kept) {
    EarlyRecords& kept = early();
    std::lock_guard guard(kept.lock);
    if (!hold_kept) write_kept(kept, *pipeline);
    g_pipeline.store(pipeline.release(), std::memory_order_release);
}

void write_kept_records() {
    EarlyRecords& kept = early();
    std::lock_guard guard(kept.lock);
    // Without a pipeline nothing is written and the records stay kept.
    if (Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire)) write_kept(kept, *pipeline);
}

void reset_early() {
    // Retired filters stay allocated: a thread may still be reading one.
    static auto* retired = new std::vector<std::unique_ptr<Filter>>;
    EarlyRecords& kept = early();
    std::lock_guard guard(kept.lock);
    kept.records.clear();
    kept.dropped = 0;
    // Leaving null behind makes the next early query build a fresh filter.
    if (Filter* old = g_early_filter.exchange(nullptr, std::memory_order_acq_rel))
        retired->emplace_back(old);
}

void set_early_clock(Clock clock) {
    EarlyRecords& kept = early();
    std::lock_guard guard(kept.lock);
    kept.clock = std::move(clock);
}

// The event only points into this record, so the record must live until dispatch returns;
// keep_early copies whatever has to last longer.
void Record::emit() {
    dispatch(Event{m_level, m_target, m_file, m_line,
                   std::string_view(m_message.data(), m_message.size()), &m_fields,
                   t_current_span});
}

}  // namespace detail

// m_parent takes the thread's current span before the body makes this one current, which links the
// new span beneath it.
Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : m_level(level),
      m_target(target),
      m_name(name),
      m_fields(fields),
      m_parent(detail::t_current_span),
      m_on_thread(true) {
    detail::t_current_span = this;
}

// Copies the span for a kept record and leaves t_current_span alone, both here and on destruction.
Span::Span(detail::Detached, const Span& original, const Span* parent)
    : m_level(original.m_level),
      m_target(original.m_target),
      m_name(original.m_name),
      m_fields(original.m_fields),
      m_parent(parent),
      m_on_thread(false) {}

Span::~Span() {
    // Restores the parent, so spans must end on the thread that made them and in reverse order of
    // creation.
    if (m_on_thread) detail::t_current_span = m_parent;
}

// Adds without looking for an equal name. Records kept earlier hold their own copy of the span and
// do not gain the field.
void Span::record(Field field) { m_fields.push_back(std::move(field)); }

void emit_external(Level level, std::string_view target, std::string_view message, const char* file,
                   int line) {
    // keep_early asks no filter, so this test keeps disabled messages out of the early store and
    // also saves the escaping.
    if (!detail::enabled(level, target)) return;
    std::string escaped = detail::escape_control(message);
    detail::dispatch(Event{level, target, file, line, escaped, nullptr, detail::t_current_span});
}

}  // namespace orvia::log
