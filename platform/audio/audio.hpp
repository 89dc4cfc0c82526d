#pragma once
// The audio device layer on the desktop's sound server (PulseAudio, or PipeWire through its
// PulseAudio service). Nothing of the server's client library shows through this header.
//
//   auto mic = orvia::audio::default_input_device();          // Result<optional<Device>>
//   auto stream = orvia::audio::InputStream::open(mic->value().id, mic->value().config, {},
//       {.data = [](const SampleBuffer& buffer) { ... }, .error = [](const StreamError&) { ... }});
//   stream.value()->play();
//
// Every stream owns its own connection and event thread; callbacks run on that thread, one at
// a time, and never after the stream's destructor has returned. Do not destroy a stream from
// its own callback.

#include "platform/base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view format_name(SampleFormat format);  // "I8" ... "F64"
std::size_t bytes_per_sample(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamConfig&) const = default;
};

struct Device {
    std::string id;                   // the server's name of the source or sink
    std::optional<std::string> name;  // its description, for people
    StreamConfig config;              // sources: F32 at their rate and channels; sinks: their own format
    std::string monitor_source;       // sinks: the source that carries what the sink plays
};

inline constexpr std::string_view DEVICE_NOT_AVAILABLE_TEXT =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view STREAM_TYPE_NOT_SUPPORTED_TEXT =
    "The requested stream type is not supported by the device.";

// A failure of the server or a device: the text is what the user is shown.
struct StreamError {
    enum class Kind : std::uint8_t { DeviceNotAvailable, StreamTypeNotSupported, BackendSpecific };
    Kind kind = Kind::BackendSpecific;
    std::string description;  // BackendSpecific: the server's own text
    // DEVICE_NOT_AVAILABLE_TEXT, STREAM_TYPE_NOT_SUPPORTED_TEXT or
    // "A backend-specific error has occurred: {description}"
    std::string text() const;
};

// Server-side texts carry the server's error number the way system errors do:
// "Entity killed (pa error 12)".
std::string server_error_text(int code);

// The server's default source, or none when there is no server, no default source, or the
// default is only the monitor of a sink (the server picks one when no microphone exists).
// Its config is what a client gets from it: F32 at the source's own rate and channels, since
// the server converts from any device format.
std::optional<Device> default_input_device();
// Every source that is not a monitor (the microphones); empty when there is no server.
std::vector<Device> input_sources();
// The server's default sink; none when there is no server or no default sink.
std::optional<Device> default_output_device();

// One buffer of interleaved samples in the stream's format; whole frames only.
struct SampleBuffer {
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 0;
    std::span<const std::byte> bytes;

    template <class T>
    std::span<const T> samples() const {
        return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
    }
};

struct StreamOptions {
    std::string name = "orvia";  // how the server lists the stream
    // Small fragments so that the first samples (and level updates) come promptly; the
    // server's default fragment is about two seconds.
    std::chrono::milliseconds fragment{20};
    std::chrono::milliseconds connect_timeout{3000};
};

struct InputCallbacks {
    std::function<void(const SampleBuffer&)> data;
    std::function<void(const StreamError&)> error;  // at most once per stream
};

class InputStream {
public:
    // Opens a record stream on `source` with the given config (the server converts from the
    // device's own format). It starts paused; play() starts it. The error is the StreamError
    // text of the failure.
    static Result<std::unique_ptr<InputStream>> open(const std::string& source, const StreamConfig& config,
                                                     const StreamOptions& options, InputCallbacks callbacks);
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    Result<void> play();
    // Whether samples have come since play(), waiting up to `limit` for the first. A device
    // may take a while to start delivering (a source waking up, a slow server), and what it
    // did not capture by then is not in the stream.
    bool wait_for_data(std::chrono::milliseconds limit);
    // When the first samples came after play(); none before.
    std::optional<std::chrono::steady_clock::time_point> first_data_time() const;
    const StreamConfig& config() const;

    struct Impl;

private:
    explicit InputStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

struct OutputCallbacks {
    // Fill the whole buffer; its format is the stream's.
    std::function<void(std::span<std::byte>, SampleFormat)> fill;
    std::function<void(const StreamError&)> error;
    // Once, at the device's first request for data after play(): the output is running. The
    // server also asks a new stream for a first buffer before anything plays; that one does
    // not count.
    std::function<void()> pulled;
};

class OutputStream {
public:
    // Formats the server does not have are opened as F32.
    static Result<std::unique_ptr<OutputStream>> open(const std::string& sink, const StreamConfig& config,
                                                      const StreamOptions& options, OutputCallbacks callbacks);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    Result<void> play();
    const StreamConfig& config() const;

    struct Impl;

private:
    explicit OutputStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvia::audio
