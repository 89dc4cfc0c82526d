// The audio layer on libpulse's threaded asynchronous API: one event thread and one server
// connection per stream (and per device query), so streams never wait on each other.

#include "platform/audio/audio.hpp"
#include "platform/audio/lazy_pulse.hpp"

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace orvia::audio {

// Runs recording and playback streams and answers device queries by turning libpulse's callbacks
// into calls that block with a time limit. Connection owns the event thread and the server
// context; DeviceQuery sends single requests through it, and StreamCore holds what the input and
// output streams share. A stream is opened corked, waits until the server reports it ready, and
// moves data once play() uncorks it. Callbacks run on the event thread under the library's lock,
// record results under the connection's mutex and wake the waiting thread. Shutting down removes
// the callbacks before the objects they point to are destroyed.
std::string_view format_name(SampleFormat format) {
    // Indexed by the enum's numeric value, so the order here must match the order of SampleFormat.
    // A format added there needs its name at the same position here, or the lookup returns a wrong
    // name or reads past the end.
    static constexpr std::array<std::string_view, 10> NAMES{"I8",  "I16", "I32", "I64", "U8",
                                                              "U16", "U32", "U64", "F32", "F64"};
    return NAMES[static_cast<std::size_t>(format)];
}

std::size_t bytes_per_sample(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: case SampleFormat::U8: return 1;
        case SampleFormat::I16: case SampleFormat::U16: return 2;
        case SampleFormat::I32: case SampleFormat::U32: case SampleFormat::F32: return 4;
        case SampleFormat::I64: case SampleFormat::U64: case SampleFormat::F64: return 8;
    }
    // Reached only by a value that none of the cases names. There is no `default` label, so a
    // compiler can still warn when a new format is missing from the switch.
    return 4;
}

// `description` is read only for backend errors; the other two kinds have fixed texts, which is
// why callers leave it empty for them.
std::string StreamError::text() const {
    switch (kind) {
        case Kind::DeviceNotAvailable: return std::string(DEVICE_NOT_AVAILABLE_TEXT);
        case Kind::StreamTypeNotSupported: return std::string(STREAM_TYPE_NOT_SUPPORTED_TEXT);
        case Kind::BackendSpecific: break;
    }
    return fmt::format("A backend-specific error has occurred: {}", description);
}

// Expects the positive code that pa_context_errno returns, not the negative result of a failed
// call. PA_ERR_TIMEOUT is 8, so an untranslated message reads "Timeout (pa error 8)".
std::string server_error_text(int code) {
    return fmt::format("{} (pa error {})", pa_strerror(code), code);
}

namespace {

using Clock = std::chrono::steady_clock;

// Two codes mean that the device itself is gone: PA_ERR_NOENTITY when no source or sink has the
// requested name, and PA_ERR_KILLED when the server ends a stream, as it does when the device of
// an unmovable stream disappears. Other codes keep the server's text.
StreamError error_of(int code) {
    if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) {
        return {StreamError::Kind::DeviceNotAvailable, {}};
    }
    return {StreamError::Kind::BackendSpecific, server_error_text(code)};
}

// Picks the sample format closest to a sink's native one. Byte order is dropped because
// server_format later asks for the machine's own order and the server converts. A 24-bit stereo
// sink at 48000 Hz becomes 2 channels, 48000, I32.
std::optional<StreamConfig> config_of(const pa_sample_spec& spec) {
    StreamConfig config{static_cast<std::uint16_t>(spec.channels), spec.rate, SampleFormat::F32};
    switch (spec.format) {
        case PA_SAMPLE_U8: config.format = SampleFormat::U8; break;
        case PA_SAMPLE_S16LE: case PA_SAMPLE_S16BE: config.format = SampleFormat::I16; break;
        // Companded 8-bit devices are read through the server's conversion to 16 bits.
        case PA_SAMPLE_ALAW: case PA_SAMPLE_ULAW: config.format = SampleFormat::I16; break;
        case PA_SAMPLE_S32LE: case PA_SAMPLE_S32BE: config.format = SampleFormat::I32; break;
        // 24-bit devices are read as 32 bits, which the server converts to without loss.
        case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE: case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE:
            config.format = SampleFormat::I32; break;
        case PA_SAMPLE_FLOAT32LE: case PA_SAMPLE_FLOAT32BE: config.format = SampleFormat::F32; break;
        // An unknown native format isn't fatal: on_sink replaces the empty result with F32 at the
        // sink's own rate and channel count.
        default: return std::nullopt;
    }
    return config;
}

// What a client gets from a source: the server converts for every client, so the configuration
// to ask for is F32 (what a CoreAudio device defaults to) at the source's own rate and channels,
// whatever the device's native format.
std::optional<StreamConfig> input_config_of(const pa_sample_spec& spec) {
    // Both callers leave out a source for which this returns nothing, so a source with an invalid
    // rate or channel count is never offered.
    if (!pa_sample_spec_valid(&spec)) return std::nullopt;
    return StreamConfig{static_cast<std::uint16_t>(spec.channels), spec.rate, SampleFormat::F32};
}

// The NE constants stand for the machine's own byte order, so callbacks can use samples without
// swapping bytes. libpulse has no counterpart for I8, U16, U32 or the 64-bit formats.
// InputStream::open refuses those, while OutputStream::open switches to F32.
std::optional<pa_sample_format_t> server_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return std::nullopt;
    }
}

// One connection to the server with its own event thread. Callbacks of the library run on that
// thread with the library's lock held; they report to waiting threads through `mutex`/`changed`.
class Connection {
public:
    // Until the event thread starts, nothing else touches the loop or the context, so the setup
    // before that point needs no lock. The state callback is installed before connecting so that
    // no transition is missed. Each early return destroys the half-built object, and the
    // destructor copes with members that are still null.
    static Result<std::unique_ptr<Connection>> open(const std::string& client_name, std::chrono::milliseconds timeout) {
        std::unique_ptr<Connection> connection(new Connection());
        Connection& c = *connection;
        // Without this test the forwarder for pa_threaded_mainloop_new would return null and the
        // user would be told "out of memory".
        if (!pulse_library().available())
            return fail(StreamError{StreamError::Kind::BackendSpecific,
                                    std::string("the PulseAudio client library (") + pulse_library().soname() +
                                        ") could not be loaded"}.text());
        c.m_loop = pa_threaded_mainloop_new();
        if (!c.m_loop) return fail(StreamError{StreamError::Kind::BackendSpecific, "out of memory"}.text());
        c.m_context = pa_context_new(pa_threaded_mainloop_get_api(c.m_loop), client_name.c_str());
        if (!c.m_context) return fail(StreamError{StreamError::Kind::BackendSpecific, "out of memory"}.text());
        pa_context_set_state_callback(c.m_context, &Connection::on_state, &c);
        // A null server name selects the user's default server. PA_CONTEXT_NOAUTOSPAWN keeps
        // libpulse from launching a daemon when none is running, so the attempt fails instead.
        if (pa_context_connect(c.m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fail(error_of(pa_context_errno(c.m_context)).text());
        }
        if (pa_threaded_mainloop_start(c.m_loop) < 0) {
            return fail(StreamError{StreamError::Kind::BackendSpecific, "the event thread did not start"}.text());
        }
        const auto deadline = Clock::now() + timeout;
        // The predicate has to test for a bad state itself: m_lost is set only when a connection
        // that was ready fails, so a refused connection would otherwise wait out the whole
        // timeout.
        bool ready = c.wait_until(deadline, [&] {
            return c.m_state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(c.m_state);
        });
        if (!ready) return fail(error_of(PA_ERR_TIMEOUT).text());
        if (c.m_state != PA_CONTEXT_READY) {
            c.lock();
            int code = pa_context_errno(c.m_context);
            c.unlock();
            // The context can fail without leaving an error code. Passing PA_OK on would give an
            // error message that says all is well, so a refused connection is reported instead.
            return fail(error_of(code == PA_OK ? PA_ERR_CONNECTIONREFUSED : code).text());
        }
        return connection;
    }

    // The order matters. Stopping the loop joins the event thread, so the caller must not hold the
    // library's lock, and afterwards the context can be used without it. The callback is removed
    // before disconnecting, which would otherwise call on_state once more. The context goes before
    // the loop because it uses the loop's API.
    ~Connection() {
        if (m_loop) pa_threaded_mainloop_stop(m_loop);
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop) pa_threaded_mainloop_free(m_loop);
    }

    void lock() { pa_threaded_mainloop_lock(m_loop); }
    void unlock() { pa_threaded_mainloop_unlock(m_loop); }
    pa_context* context() const { return m_context; }

    // Waits (without the library's lock) until `done` holds or the connection is lost.
    template <class Predicate>
    bool wait_until(Clock::time_point deadline, Predicate done) {
        // The predicate runs with m_mutex held, so it may read guarded fields but must not lock
        // the mutex again. Waiting with the library's lock held would block the event thread and
        // with it the callback being waited for.
        std::unique_lock guard(m_mutex);
        // True can also mean that the connection was lost, so callers check their own result
        // afterwards. False means that the deadline passed.
        return m_changed.wait_until(guard, deadline, [&] { return done() || m_lost; });
    }
    // Taking and releasing the mutex first ensures that a waiter which has just found its
    // predicate false is already asleep and receives the wake-up.
    void notify() {
        { std::lock_guard guard(m_mutex); }
        m_changed.notify_all();
    }
    bool lost() {
        std::lock_guard guard(m_mutex);
        return m_lost;
    }

    // Called on the event thread when a ready connection fails.
    std::function<void(int code)> on_lost;
    // Also guards the flags that queries and streams wait on, since m_changed works with this one
    // mutex. The event thread takes it while holding the library's lock, so no thread may ask for
    // the library's lock while holding this mutex, or the two could deadlock.
    std::mutex m_mutex;

private:
    Connection() = default;

    // A failure while still connecting is left to open(), which returns it as an error. Only a
    // connection that had been ready counts as lost and reaches on_lost. The handler is called
    // after the mutex is released, so it may take the mutex itself.
    static void on_state(pa_context* context, void* self_pointer) noexcept {
        auto& self = *static_cast<Connection*>(self_pointer);
        pa_context_state_t state = pa_context_get_state(context);
        bool was_ready;
        {
            std::lock_guard guard(self.m_mutex);
            was_ready = self.m_state == PA_CONTEXT_READY;
            self.m_state = state;
            if (was_ready && !PA_CONTEXT_IS_GOOD(state)) self.m_lost = true;
        }
        self.m_changed.notify_all();
        if (was_ready && !PA_CONTEXT_IS_GOOD(state) && self.on_lost) {
            int code = pa_context_errno(context);
            self.on_lost(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
        }
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    std::condition_variable m_changed;
    pa_context_state_t m_state = PA_CONTEXT_UNCONNECTED;
    // Never reset: once lost, later waits on this connection return at once instead of running to
    // their deadlines.
    bool m_lost = false;
};

// Limits each wait separately. default_device connects, asks for the default name and then asks
// for the device, so it can block for about 3 x 3000 ms, or nine seconds, when the server keeps
// stalling.
constexpr std::chrono::milliseconds QUERY_TIMEOUT{3000};

// Runs one introspection request and waits for its last callback.
struct DeviceQuery {
    Connection* connection = nullptr;
    bool done = false;
    std::optional<Device> device;
    std::string default_name;

    template <class Start>
    bool run(Start start) {
        // default_device runs two requests through one query, so the flag left by the first must
        // be cleared or the second wait would end at once.
        done = false;
        connection->lock();
        pa_operation* operation = start();
        connection->unlock();
        if (!operation) return false;
        bool finished = connection->wait_until(Clock::now() + QUERY_TIMEOUT, [&] { return done; });
        // Callbacks hold the library's lock, so getting it here also means that a callback which
        // has just set `done` has returned. That matters because the query lives on the caller's
        // stack. Cancelling an unfinished request under the lock keeps its callback from using the
        // query after this function returns.
        connection->lock();
        if (!finished) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        connection->unlock();
        return finished;
    }
    // `done` changes under the connection's mutex because the waiting predicate reads it there.
    // Callbacks must store their results before calling this, as the waiting thread may read them
    // next.
    void finish() {
        { std::lock_guard guard(connection->m_mutex); done = true; }
        connection->notify();
    }

    static void on_server(pa_context*, const pa_server_info* info, void* self_pointer) noexcept {
        auto& self = *static_cast<DeviceQuery*>(self_pointer);
        if (info) {
            const char* name = self.want_sink ? info->default_sink_name : info->default_source_name;
            // The name is copied because the info structure is valid only during the callback. A
            // server without a default device gives null, which becomes an empty string and makes
            // default_device return nothing.
            self.default_name = name ? name : "";
        }
        self.finish();
    }
    // libpulse calls this once per match with eol 0, then once more with a nonzero eol for the end
    // of the list or an error. Only that last call finishes the query, so an unknown name
    // completes normally and leaves `device` empty.
    static void on_source(pa_context*, const pa_source_info* info, int eol, void* self_pointer) noexcept {
        auto& self = *static_cast<DeviceQuery*>(self_pointer);
        if (eol == 0 && info) {
            auto config = input_config_of(info->sample_spec);
            // A monitor as the default source means the server found no microphone.
            if (info->monitor_of_sink == PA_INVALID_INDEX && config) {
                self.device = Device{info->name, info->description ? std::optional<std::string>(info->description)
                                                                   : std::nullopt,
                                     *config, {}};
            }
            return;
        }
        self.finish();
    }
    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self_pointer) noexcept {
        auto& self = *static_cast<DeviceQuery*>(self_pointer);
        if (eol == 0 && info) {
            // Unlike a source, a sink always yields a device: when its format has no match, the
            // rate and channel count are kept and F32 is used.
            StreamConfig config = config_of(info->sample_spec)
                                      .value_or(StreamConfig{static_cast<std::uint16_t>(info->sample_spec.channels),
                                                             info->sample_spec.rate, SampleFormat::F32});
            // The last field names the source that carries what this sink plays, and stays empty
            // if the server gives none.
            self.device = Device{info->name,
                                 info->description ? std::optional<std::string>(info->description) : std::nullopt,
                                 config, info->monitor_source_name ? info->monitor_source_name : ""};
            return;
        }
        self.finish();
    }

    // Follows the same end-of-list protocol as on_source but appends, since it is called for each
    // source. Monitors of sinks are skipped, so only real inputs are listed.
    static void on_source_list(pa_context*, const pa_source_info* info, int eol, void* self_pointer) noexcept {
        auto& self = *static_cast<DeviceQuery*>(self_pointer);
        if (eol == 0 && info) {
            auto config = input_config_of(info->sample_spec);
            if (info->monitor_of_sink == PA_INVALID_INDEX && config) {
                self.devices.push_back(Device{
                    info->name, info->description ? std::optional<std::string>(info->description) : std::nullopt,
                    *config, {}});
            }
            return;
        }
        self.finish();
    }

    bool want_sink = false;
    // Filled on the event thread until finish() runs, and read by the caller after run() returns.
    std::vector<Device> devices;
};

std::optional<Device> default_device(bool sink) {
    auto connection = Connection::open("orvia-device-query", QUERY_TIMEOUT);
    if (!connection) return std::nullopt;
    DeviceQuery query;
    query.connection = connection.value().get();
    query.want_sink = sink;
    pa_context* context = query.connection->context();
    if (!query.run([&] { return pa_context_get_server_info(context, &DeviceQuery::on_server, &query); })) {
        return std::nullopt;
    }
    if (query.default_name.empty()) return std::nullopt;
    const std::string name = query.default_name;
    if (sink) {
        // The result of run() isn't needed: a failed lookup leaves `device` empty, which is
        // already the answer for "no device".
        query.run([&] { return pa_context_get_sink_info_by_name(context, name.c_str(), &DeviceQuery::on_sink, &query); });
    } else {
        query.run([&] {
            return pa_context_get_source_info_by_name(context, name.c_str(), &DeviceQuery::on_source, &query);
        });
    }
    return query.device;
}

// A failed connection and a request that times out both give an empty list, so callers can't tell
// them from a machine without inputs.
std::vector<Device> list_input_sources() {
    auto connection = Connection::open("orvia-device-query", QUERY_TIMEOUT);
    if (!connection) return {};
    DeviceQuery query;
    query.connection = connection.value().get();
    pa_context* context = query.connection->context();
    if (!query.run([&] { return pa_context_get_source_info_list(context, &DeviceQuery::on_source_list, &query); })) {
        return {};
    }
    return query.devices;
}

// What record and playback streams share: the connection, the stream and its state.
struct StreamCore {
    std::unique_ptr<Connection> connection;
    // Null until create() succeeds and again after shutdown(). It is used under the library's
    // lock, which the event thread already holds inside callbacks.
    pa_stream* stream = nullptr;
    StreamConfig config;
    std::size_t frame_bytes = 0;
    // Written by on_state under the connection's mutex, so wait_ready's predicate sees each
    // change.
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    bool closing = false;         // set under the library's lock: no callback may run on
    bool error_reported = false;  // event thread only
    bool cork_done = false;
    bool cork_ok = false;
    std::function<void(const StreamError&)> on_error;

    ~StreamCore() { shutdown(); }

    // Stops every callback and the event thread. The derived streams call it first in their
    // own destructors: their callbacks use their members, which go before the base's.
    void shutdown() {
        // A second call does nothing. This is needed because the derived destructor calls
        // shutdown() and then the base destructor calls it again.
        if (!connection) return;
        // With the lock held no callback is in progress, and none can start before all of them
        // have been removed. They go before the disconnect so that the state change it causes
        // isn't handled as a failure.
        connection->lock();
        closing = true;
        connection->on_lost = nullptr;
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        connection->unlock();
        // Must come after the unlock: the Connection destructor joins the event thread, which may
        // itself be waiting for the library's lock.
        connection.reset();
    }

    // When a connection breaks, both the stream's state callback and on_lost can arrive here. The
    // flag lets the first one through, so the user's handler runs at most once per stream.
    void report(const StreamError& error) {
        if (closing || error_reported) return;
        error_reported = true;
        if (on_error) on_error(error);
    }

    static void on_state(pa_stream* s, void* self_pointer) noexcept {
        auto& self = *static_cast<StreamCore*>(self_pointer);
        pa_stream_state_t state = pa_stream_get_state(s);
        bool was_ready;
        {
            std::lock_guard guard(self.connection->m_mutex);
            was_ready = self.state == PA_STREAM_READY;
            self.state = state;
        }
        self.connection->notify();
        // A stream that fails before it was ready is reported by wait_ready as the result of
        // open(), not through the error callback.
        if (was_ready && state == PA_STREAM_FAILED) {
            self.report(error_of(pa_context_errno(pa_stream_get_context(s))));
        }
    }

    static void on_cork(pa_stream*, int success, void* self_pointer) noexcept {
        auto& self = *static_cast<StreamCore*>(self_pointer);
        {
            std::lock_guard guard(self.connection->m_mutex);
            self.cork_ok = success != 0;
            self.cork_done = true;
        }
        self.connection->notify();
    }

    // Makes the connection and the stream; the caller connects it under the lock.
    Result<pa_sample_spec> create(const StreamConfig& requested, const StreamOptions& options,
                                  std::function<void(const StreamError&)> error) {
        auto format = server_format(requested.format);
        // The channel count is checked before it is narrowed to 8 bits; 258 channels would
        // otherwise turn into 2 and pass. These tests also come before connecting, so a bad
        // request costs no round trip to the server.
        if (!format || requested.channels == 0 || requested.channels > PA_CHANNELS_MAX || requested.sample_rate == 0) {
            return fail(StreamError{StreamError::Kind::StreamTypeNotSupported, {}}.text());
        }
        pa_sample_spec spec{*format, requested.sample_rate, static_cast<std::uint8_t>(requested.channels)};
        if (!pa_sample_spec_valid(&spec)) return fail(StreamError{StreamError::Kind::StreamTypeNotSupported, {}}.text());
        config = requested;
        // One sample for every channel: stereo F32 gives 2 x 4 = 8 bytes. Both stream types cut
        // their data at multiples of this.
        frame_bytes = pa_frame_size(&spec);
        on_error = std::move(error);
        connection = ORVIA_TRY(Connection::open(options.name, options.connect_timeout));
        connection->on_lost = [this](int code) { report({StreamError::Kind::BackendSpecific, server_error_text(code)}); };
        pa_channel_map map;
        // The extending variant gives channels beyond a standard layout auxiliary positions, so
        // unusual channel counts still get a usable map.
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        connection->lock();
        stream = pa_stream_new(connection->context(), options.name.c_str(), &spec, &map);
        // Read before unlocking, while no event can replace the error belonging to this call.
        int code = stream ? PA_OK : pa_context_errno(connection->context());
        if (stream) pa_stream_set_state_callback(stream, &StreamCore::on_state, this);
        connection->unlock();
        if (!stream) return fail(error_of(code).text());
        return spec;
    }

    // Ends when the stream is ready, when it fails or when the connection is lost. The timeout is
    // tested first because a stream that is still connecting has no error code to explain the
    // delay.
    Result<void> wait_ready(const StreamOptions& options) {
        bool settled = connection->wait_until(Clock::now() + options.connect_timeout, [&] {
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        connection->lock();
        int code = pa_context_errno(connection->context());
        pa_stream_state_t now = state;
        connection->unlock();
        if (!settled) return fail(error_of(PA_ERR_TIMEOUT).text());
        if (now != PA_STREAM_READY) return fail(error_of(code == PA_OK ? PA_ERR_UNKNOWN : code).text());
        return {};
    }

    // A `done` callback passed in place of on_cork must still end by calling it, since the wait
    // below depends on cork_done. The argument 0 of pa_stream_cork means resume.
    Result<void> uncork(pa_stream_success_cb_t done = &StreamCore::on_cork) {
        connection->lock();
        // Cleared under the library's lock before the request is sent, so the answer can't arrive
        // first and then be wiped out.
        cork_done = false;
        pa_operation* operation = stream ? pa_stream_cork(stream, 0, done, this) : nullptr;
        int code = pa_context_errno(connection->context());
        connection->unlock();
        if (!operation) return fail(error_of(code).text());
        bool finished = connection->wait_until(Clock::now() + QUERY_TIMEOUT, [&] { return cork_done; });
        connection->lock();
        if (!finished) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        code = pa_context_errno(connection->context());
        connection->unlock();
        // A timeout is reported as such. A lost connection ends the wait early with cork_done
        // still false and falls through to the cork_ok test.
        if (!finished) return fail(error_of(PA_ERR_TIMEOUT).text());
        if (!cork_ok) return fail(error_of(code).text());
        return {};
    }
};

pa_buffer_attr buffer_attr_for(const pa_sample_spec& spec, std::chrono::milliseconds fragment, bool record) {
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice" ((uint32_t)-1)
    // For 20 ms of stereo F32 at 48000 Hz this is 48000 x 8 x 0.02 = 7680 bytes. Recording asks
    // for fragments of that size, while playback asks for a buffer of two, 15360 bytes or 40 ms.
    auto bytes = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &spec));
    if (record) {
        attr.fragsize = bytes;
    } else {
        attr.tlength = bytes * 2;
    }
    return attr;
}

}  // namespace

// ---- input ----

struct InputStream::Impl : StreamCore {
    ~Impl() { shutdown(); }
    std::function<void(const SampleBuffer&)> on_data;
    std::vector<std::byte> carry;  // the start of a frame split across two fragments
    // Always below frame_bytes between calls, so `carry`, which is one frame long, can hold any
    // remainder.
    std::size_t carry_length = 0;
    bool delivered = false;  // under the connection's mutex
    std::optional<Clock::time_point> first_data;  // under the connection's mutex

    void hand_on(const std::byte* data, std::size_t length) {
        // The span points into libpulse's buffer or into `carry`, so the receiver must copy
        // whatever it wants to keep after the callback.
        on_data(SampleBuffer{config.format, config.channels, {data, length}});
    }

    // Passes on whole frames only. With 8-byte frames, a 20-byte fragment delivers 16 bytes and
    // carries 4. A following 12-byte fragment first completes that frame with 4 bytes, then
    // delivers its remaining 8 and carries nothing.
    void deliver(const std::byte* data, std::size_t length) {
        if (carry_length > 0) {
            std::size_t take = std::min(frame_bytes - carry_length, length);
            std::memcpy(carry.data() + carry_length, data, take);
            carry_length += take;
            data += take;
            length -= take;
            // The fragment was too short to complete the frame, so the bytes wait for the next
            // one.
            if (carry_length < frame_bytes) return;
            hand_on(carry.data(), frame_bytes);
            carry_length = 0;
        }
        std::size_t whole = length - length % frame_bytes;
        if (whole > 0) hand_on(data, whole);
        std::memcpy(carry.data(), data + whole, length - whole);
        carry_length = length - whole;
    }

    static void on_read(pa_stream* s, std::size_t, void* self_pointer) noexcept {
        auto& self = *static_cast<Impl*>(self_pointer);
        // Drains all queued fragments in one call. The error value of this function is the largest
        // size_t, which also counts as more than zero; the failing peek then ends the loop.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t length = 0;
            // A zero length means that the buffer is empty, and then pa_stream_drop must not be
            // called.
            if (pa_stream_peek(s, &data, &length) < 0 || length == 0) return;
            // A hole (no data, a length) is skipped.
            if (data && !self.closing && self.on_data) self.deliver(static_cast<const std::byte*>(data), length);
            // Needed for holes as well as data, because peek returns the same fragment until it is
            // dropped.
            pa_stream_drop(s);
            // Runs after on_data has returned, so wait_for_data reports the first fragment only
            // once it has been handed on. Reading the flag without the mutex is fine here because
            // this thread is the only one that writes it.
            if (data && !self.delivered) {
                {
                    std::lock_guard guard(self.connection->m_mutex);
                    self.delivered = true;
                    self.first_data = Clock::now();
                }
                self.connection->notify();
            }
        }
    }
};

InputStream::InputStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
InputStream::~InputStream() = default;

Result<std::unique_ptr<InputStream>> InputStream::open(const std::string& source, const StreamConfig& config,
                                                       const StreamOptions& options, InputCallbacks callbacks) {
    auto impl = std::make_unique<Impl>();
    const pa_sample_spec spec = ORVIA_TRY(impl->create(config, options, std::move(callbacks.error)));
    impl->on_data = std::move(callbacks.data);
    // Has to happen before the stream connects, since deliver() copies remainders into this buffer
    // without checking its size.
    impl->carry.resize(impl->frame_bytes);
    pa_buffer_attr attr = buffer_attr_for(spec, options.fragment, true);
    // PA_STREAM_ADJUST_LATENCY lets the server tune the device towards the requested fragment
    // size. PA_STREAM_DONT_MOVE ties the stream to the named source, so losing that source ends
    // the stream instead of switching it to another one. PA_STREAM_START_CORKED holds data back
    // until play().
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_START_CORKED);
    impl->connection->lock();
    // The raw pointer stays valid when `impl` is later moved into the InputStream, because only
    // the owning pointer moves and the object stays where it is.
    pa_stream_set_read_callback(impl->stream, &Impl::on_read, impl.get());
    int result = pa_stream_connect_record(impl->stream, source.c_str(), &attr, flags);
    int code = pa_context_errno(impl->connection->context());
    impl->connection->unlock();
    if (result < 0) return fail(error_of(code).text());
    ORVIA_TRY(impl->wait_ready(options));
    return std::unique_ptr<InputStream>(new InputStream(std::move(impl)));
}

Result<void> InputStream::play() { return m_impl->uncork(); }

// Useful only after play(), as a corked stream delivers nothing. The flag is read again because
// the wait also ends when the connection is lost. Once data has arrived, later calls return true
// at once.
bool InputStream::wait_for_data(std::chrono::milliseconds limit) {
    Impl& impl = *m_impl;
    impl.connection->wait_until(Clock::now() + limit, [&] { return impl.delivered; });
    std::lock_guard guard(impl.connection->m_mutex);
    return impl.delivered;
}

std::optional<std::chrono::steady_clock::time_point> InputStream::first_data_time() const {
    std::lock_guard guard(m_impl->connection->m_mutex);
    return m_impl->first_data;
}

const StreamConfig& InputStream::config() const { return m_impl->config; }

// ---- output ----

struct OutputStream::Impl : StreamCore {
    ~Impl() { shutdown(); }
    std::function<void(std::span<std::byte>, SampleFormat)> on_fill;
    std::function<void()> on_pulled;
    // Event thread only. Armed when the server has started the stream: the requests before that
    // are the server filling its buffer at creation, not the device playing.
    bool armed = false;
    bool pulled = false;

    // Arms before passing the result on, so the next write request counts as the device pulling.
    // on_cork must still be called, because it wakes the thread waiting in uncork().
    static void on_started(pa_stream* s, int success, void* self_pointer) noexcept {
        auto& self = *static_cast<Impl*>(self_pointer);
        if (success) self.armed = true;
        StreamCore::on_cork(s, success, self_pointer);
    }

    static void on_write(pa_stream* s, std::size_t wanted, void* self_pointer) noexcept {
        auto& self = *static_cast<Impl*>(self_pointer);
        // The first request after the start triggers on_pulled, once per stream and before that
        // request is filled.
        if (self.armed && !self.pulled && !self.closing) {
            self.pulled = true;
            if (self.on_pulled) self.on_pulled();
        }
        void* data = nullptr;
        // Goes in as the wanted size and comes back as the size of the buffer libpulse provides,
        // which may differ. The code below must stay within the returned length.
        std::size_t length = wanted;
        if (self.closing || pa_stream_begin_write(s, &data, &length) < 0 || !data) return;
        // A write must contain whole frames: with 8-byte frames, 4100 bytes are cut to 4096.
        length -= length % self.frame_bytes;
        if (length == 0) {
            // A buffer obtained from pa_stream_begin_write has to be either written or cancelled.
            pa_stream_cancel_write(s);
            return;
        }
        std::span<std::byte> buffer(static_cast<std::byte*>(data), length);
        if (self.on_fill) {
            self.on_fill(buffer, self.config.format);
        } else {
            std::memset(data, 0, length);
        }
        // The memory came from libpulse, so no free callback is passed. Offset 0 with
        // PA_SEEK_RELATIVE appends directly after the previous write.
        pa_stream_write(s, data, length, nullptr, 0, PA_SEEK_RELATIVE);
    }
};

OutputStream::OutputStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
OutputStream::~OutputStream() = default;

Result<std::unique_ptr<OutputStream>> OutputStream::open(const std::string& sink, const StreamConfig& config,
                                                         const StreamOptions& options, OutputCallbacks callbacks) {
    StreamConfig opened = config;
    // A format the server can't take is replaced instead of refused: asking for F64 opens F32.
    // Callers must therefore write the format passed to `fill`, or look at config(), and not
    // assume the one they requested.
    if (!server_format(opened.format)) opened.format = SampleFormat::F32;
    auto impl = std::make_unique<Impl>();
    const pa_sample_spec spec = ORVIA_TRY(impl->create(opened, options, std::move(callbacks.error)));
    impl->on_fill = std::move(callbacks.fill);
    impl->on_pulled = std::move(callbacks.pulled);
    pa_buffer_attr attr = buffer_attr_for(spec, options.fragment, false);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_START_CORKED);
    impl->connection->lock();
    // Installed before connecting because the server asks for data to fill its buffer while the
    // stream is still corked.
    pa_stream_set_write_callback(impl->stream, &Impl::on_write, impl.get());
    int result = pa_stream_connect_playback(impl->stream, sink.c_str(), &attr, flags, nullptr, nullptr);
    int code = pa_context_errno(impl->connection->context());
    impl->connection->unlock();
    if (result < 0) return fail(error_of(code).text());
    ORVIA_TRY(impl->wait_ready(options));
    return std::unique_ptr<OutputStream>(new OutputStream(std::move(impl)));
}

// Uses on_started instead of the default callback so that `armed` is set before this call returns
// successfully.
Result<void> OutputStream::play() { return m_impl->uncork(&Impl::on_started); }
const StreamConfig& OutputStream::config() const { return m_impl->config; }

// ---- devices ----

std::optional<Device> default_input_device() { return default_device(false); }
std::optional<Device> default_output_device() { return default_device(true); }
std::vector<Device> input_sources() { return list_input_sources(); }

}  // namespace orvia::audio
