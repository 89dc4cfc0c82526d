// The libpulse functions the audio layer calls. Without the library each returns what libpulse
// returns for a failure of its own (no object, a negative result, a failed state).
#include "platform/audio/lazy_pulse.hpp"

#include <pulse/pulseaudio.h>

namespace orvia::audio {

// Gives the audio layer its own definitions of the libpulse functions it uses, under the library's
// names and signatures, so calling code reads as if libpulse were linked in. The two macros below
// produce the definitions, and all of them go through the one LazyLibrary object handed out here.
// A caller can first ask that object whether the library is available, as Connection::open does,
// and report its absence in plain words. Code that doesn't ask still meets its ordinary error
// branches, for example the null check after pa_threaded_mainloop_new.
LazyLibrary& pulse_library() {
    // Built on the first call. C++ makes this initialisation thread safe, so two threads that open
    // audio at the same moment share one object. A namespace-level object would be built at
    // program start instead, and another static initialiser could reach it before its
    // construction.
    static LazyLibrary pulse(ORVIA_PULSE_SONAME);
    return pulse;
}

}  // namespace orvia::audio

// `params` and `args` carry their own parentheses so that the commas inside them don't split the
// macro's arguments: pa_context_new passes `(api, name)` as one. `failed` must match the sign and
// type libpulse uses for that function. pa_context_connect gives -PA_ERR_NOTSUPPORTED, which
// passes a `< 0` test, while pa_context_errno gives the positive code, because its result goes on
// to pa_strerror and comparisons with PA_ERR_ constants. The accessor is fully qualified because
// the macros are used outside the namespace, where the definitions have to carry the library's
// global names.
#define PULSE_FUNCTION(type, name, params, args, failed) \
    ORVIA_LAZY_FUNCTION(orvia::audio::pulse_library(), type, name, params, args, failed)
// There is no `failed` argument because a void function can't tell its caller anything. Callers
// therefore depend on an earlier call that has a result: a null main loop ends Connection::open
// before any lock, unlock or stop is tried on it. A function that returns a value belongs in
// PULSE_FUNCTION, even if today's callers ignore the value.
#define PULSE_VOID_FUNCTION(name, params, args) ORVIA_LAZY_VOID_FUNCTION(orvia::audio::pulse_library(), name, params, args)

// The main loop.
PULSE_FUNCTION(pa_threaded_mainloop*, pa_threaded_mainloop_new, (), (), nullptr)
PULSE_VOID_FUNCTION(pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m))
PULSE_FUNCTION(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m), -PA_ERR_NOTSUPPORTED)
PULSE_VOID_FUNCTION(pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m))
PULSE_VOID_FUNCTION(pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m))
PULSE_VOID_FUNCTION(pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m))
PULSE_FUNCTION(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop * m), (m), nullptr)

// The connection and what it is asked.
PULSE_FUNCTION(pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name), nullptr)
PULSE_VOID_FUNCTION(pa_context_unref, (pa_context * c), (c))
PULSE_FUNCTION(int, pa_context_connect,
               (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
               (c, server, flags, api), -PA_ERR_NOTSUPPORTED)
PULSE_VOID_FUNCTION(pa_context_disconnect, (pa_context * c), (c))
PULSE_FUNCTION(int, pa_context_errno, (const pa_context* c), (c), PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c), PA_CONTEXT_FAILED)
PULSE_VOID_FUNCTION(pa_context_set_state_callback, (pa_context * c, pa_context_notify_cb_t cb, void* userdata),
                    (c, cb, userdata))
PULSE_FUNCTION(pa_operation*, pa_context_get_server_info, (pa_context * c, pa_server_info_cb_t cb, void* userdata),
               (c, cb, userdata), nullptr)
PULSE_FUNCTION(pa_operation*, pa_context_get_sink_info_by_name,
               (pa_context * c, const char* name, pa_sink_info_cb_t cb, void* userdata), (c, name, cb, userdata),
               nullptr)
PULSE_FUNCTION(pa_operation*, pa_context_get_source_info_by_name,
               (pa_context * c, const char* name, pa_source_info_cb_t cb, void* userdata), (c, name, cb, userdata),
               nullptr)
PULSE_FUNCTION(pa_operation*, pa_context_get_source_info_list, (pa_context * c, pa_source_info_cb_t cb, void* userdata),
               (c, cb, userdata), nullptr)
PULSE_VOID_FUNCTION(pa_operation_cancel, (pa_operation * o), (o))
PULSE_VOID_FUNCTION(pa_operation_unref, (pa_operation * o), (o))
PULSE_FUNCTION(const char*, pa_strerror, (int error), (error), "the PulseAudio client library could not be loaded")

// Streams.
PULSE_FUNCTION(pa_stream*, pa_stream_new,
               (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map),
               (c, name, ss, map), nullptr)
PULSE_VOID_FUNCTION(pa_stream_unref, (pa_stream * s), (s))
PULSE_FUNCTION(int, pa_stream_connect_playback,
               (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags,
                const pa_cvolume* volume, pa_stream* sync_stream),
               (s, dev, attr, flags, volume, sync_stream), -PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(int, pa_stream_connect_record,
               (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags),
               (s, dev, attr, flags), -PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(int, pa_stream_disconnect, (pa_stream * s), (s), -PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(pa_stream_state_t, pa_stream_get_state, (const pa_stream* s), (s), PA_STREAM_FAILED)
PULSE_FUNCTION(pa_context*, pa_stream_get_context, (const pa_stream* s), (s), nullptr)
PULSE_VOID_FUNCTION(pa_stream_set_state_callback, (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata),
                    (s, cb, userdata))
PULSE_VOID_FUNCTION(pa_stream_set_read_callback, (pa_stream * s, pa_stream_request_cb_t cb, void* userdata),
                    (s, cb, userdata))
PULSE_VOID_FUNCTION(pa_stream_set_write_callback, (pa_stream * s, pa_stream_request_cb_t cb, void* userdata),
                    (s, cb, userdata))
PULSE_FUNCTION(pa_operation*, pa_stream_cork, (pa_stream * s, int b, pa_stream_success_cb_t cb, void* userdata),
               (s, b, cb, userdata), nullptr)
PULSE_FUNCTION(int, pa_stream_peek, (pa_stream * s, const void** data, size_t* nbytes), (s, data, nbytes),
               -PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(int, pa_stream_drop, (pa_stream * s), (s), -PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(size_t, pa_stream_readable_size, (const pa_stream* s), (s), static_cast<size_t>(-1))
PULSE_FUNCTION(int, pa_stream_begin_write, (pa_stream * s, void** data, size_t* nbytes), (s, data, nbytes),
               -PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(int, pa_stream_cancel_write, (pa_stream * s), (s), -PA_ERR_NOTSUPPORTED)
PULSE_FUNCTION(int, pa_stream_write,
               (pa_stream * s, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                pa_seek_mode_t seek),
               (s, data, nbytes, free_cb, offset, seek), -PA_ERR_NOTSUPPORTED)

// Sample formats.
PULSE_FUNCTION(int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec), 0)
PULSE_FUNCTION(size_t, pa_frame_size, (const pa_sample_spec* spec), (spec), 0)
PULSE_FUNCTION(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec), 0)
PULSE_FUNCTION(pa_channel_map*, pa_channel_map_init_extend, (pa_channel_map * m, unsigned channels, pa_channel_map_def_t def),
               (m, channels, def), nullptr)
