#pragma once
// System audio: what the desktop plays through its default output, read from the monitor of the
// default sink (the server's mix of every stream on that sink, down-mixed to mono by the
// server). `SystemAudioCapture` picks the sink; `SystemAudioCapture::stream` starts reading
// into a single-producer single-consumer ring that the sample pipeline drains.

#include "platform/audio/audio.hpp"
#include "platform/base/result.hpp"

#include <boost/lockfree/spsc_queue.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace orvia::voice {

inline constexpr std::size_t SYSTEM_AUDIO_RING_CAPACITY = 192000;
inline constexpr const char* SYSTEM_AUDIO_STREAM_NAME = "orvia-audio-tap";

// The f64 rate as callers use it: truncated, saturating at 0 and 4294967295.
std::uint32_t sample_rate_u32(double rate);

using SampleRing = boost::lockfree::spsc_queue<float>;

class SystemAudioStream {
public:
    ~SystemAudioStream();  // stops reading, then frees the ring
    SystemAudioStream(const SystemAudioStream&) = delete;
    SystemAudioStream& operator=(const SystemAudioStream&) = delete;

    double sample_rate() const { return m_rate; }
    // Pops every sample the ring holds now (appended to `out`).
    std::size_t pop_all(std::vector<float>& out);
    // Polls every 20 ms until a sample arrives (true; the samples are thrown away) or the
    // timeout has passed (false).
    bool wait_for_first_samples(std::chrono::milliseconds timeout);
    // Where the stream's failure (the output device gone, the server lost) goes: the recording
    // ends with it, as with a lost microphone. A failure before a handler is set is handed to it
    // when it is.
    void on_error(std::function<void(const audio::StreamError&)> handler);

    struct ErrorRoute {
        std::mutex mutex;
        std::function<void(const audio::StreamError&)> handler;
        std::optional<audio::StreamError> pending;
    };

private:
    friend class SystemAudioCapture;
    SystemAudioStream() = default;

    std::shared_ptr<ErrorRoute> m_errors = std::make_shared<ErrorRoute>();
    double m_rate = 0;
    std::unique_ptr<SampleRing> m_ring;               // outlives the stream that fills it
    std::unique_ptr<audio::InputStream> m_stream;
};

class SystemAudioCapture {
public:
    // The default sink and its monitor; the texts "Failed to get default output device: {}"
    // and "Failed to get output device UID: {}".
    static Result<SystemAudioCapture> create();
    // Starts reading the monitor; consumes the capture either way.
    static Result<std::unique_ptr<SystemAudioStream>> stream(SystemAudioCapture capture);

    const std::string& sink() const { return m_sink; }
    const std::string& monitor() const { return m_monitor; }
    double sample_rate() const { return m_rate; }

private:
    SystemAudioCapture() = default;
    std::string m_sink;
    std::string m_monitor;
    double m_rate = 0;
    std::string m_uuid;  // names this capture in the logs
};

}  // namespace orvia::voice
