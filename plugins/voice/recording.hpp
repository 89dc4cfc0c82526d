#pragma once
// The audio-thread side of a capture session: every input buffer is mixed down to mono,
// brought to the session's rate, mixed with system audio where asked, appended to the WAV file
// as 16-bit samples, and measured for the level meter, with an amplitude event at most every
// 50 ms. A system-audio-only recording does the same from a poll thread. The start of system
// audio with its output warm-up lives here too.

#include "platform/audio/audio.hpp"
#include "platform/base/result.hpp"
#include "platform/json/write.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/json.hpp"
#include "plugins/voice/system_audio/linux.hpp"
#include "plugins/voice/wav_writer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvia::shell {
class AppHandle;
}

namespace orvia::voice {

// ---- level meter ----

struct AmplitudePayload {
    float level = 0;
    float rms = 0;
    float peak = 0;
};
shell::JsonValue amplitude_json(const AmplitudePayload& payload);  // {"level","rms","peak"}

class LevelMeter {
public:
    // rms and peak of one buffer, both in [0, 1]; the meter adapts and gives the payload.
    AmplitudePayload update(float rms, float peak);

private:
    std::mutex m_mutex;
    float m_floor = 0.006f;
    float m_ceiling = 0.018f;
    float m_peak_hold = 0.12f;
    float m_level = 0.0f;
};

// ---- pure steps of the pipeline ----

// x * 32767 rounded half away from zero, clamped to the i16 range; NaN gives 0.
std::int16_t to_pcm16(float x);

struct MonoFrames {
    std::vector<float> samples;  // one mean per frame, clamped to [-1, 1]
    float peak = 0;              // largest absolute frame value, NaN ignored
    float sum_sq = 0;
};
// Frames of `channels` values; a trailing frame with fewer values counts as a frame.
MonoFrames mix_down(std::span<const float> interleaved, std::uint16_t channels);

// Linear interpolation, each buffer on its own; a copy when the rates match or either is 0.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

// (mic[k] + sys[k]) * 0.5 clamped, a missing element counting as 0.
std::vector<float> mix_with_system(std::span<const float> mic, std::span<const float> system);

// ---- what a session's callbacks carry ----

// Where events go: the application's emit in the plugin, a recorder in tests. Only a declared
// key is emitted, its payload written by the shared writer.
class EventSink {
public:
    using Written = std::function<void(std::string_view event, shell::JsonValue payload)>;
    EventSink() = default;
    explicit EventSink(Written written) : m_written(std::move(written)) {}
    template <class P>
    void emit(const shell::EventKey<P>& event, const std::type_identity_t<P>& payload) const {
        if (m_written) m_written(event.name(), json::write_value(payload));
    }
    explicit operator bool() const noexcept { return static_cast<bool>(m_written); }

private:
    Written m_written;
};
EventSink event_sink_of(const shell::AppHandle& app);
// The error events: every voice error the interface is told is also one ERROR line in the log
// ("[voice_cmd] " and the text).
void log_voice_error(std::string_view text);
void emit_error_event(const EventSink& events, const shell::EventKey<std::string>& event, const std::string& text);
// The sending end of the session's runtime-error channel; a failed send is ignored.
using ErrorSender = std::function<void(std::string text)>;
// Milliseconds since the Unix epoch (0 before it).
using WallClockMs = std::function<std::uint64_t()>;
std::uint64_t unix_time_ms();

struct WavSlot {
    std::mutex mutex;
    std::optional<WavWriter> writer;  // taken out when the file is finalised
};
using SharedWavWriter = std::shared_ptr<WavSlot>;

// The running system-audio stream of a mixed recording, under its own lock.
struct SystemSource {
    std::mutex mutex;
    std::unique_ptr<SystemAudioStream> stream;
};

struct SystemSamples {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// The amplitude clock: one thread uses a given clock (the microphone callback or the poll
// thread), so it needs no lock.
using AmplitudeClock = std::uint64_t;

struct CaptureContext {
    EventSink events;
    std::uint16_t channels = 0;
    std::uint32_t input_rate = 0;
    std::uint32_t target_rate = 0;
    SharedWavWriter writer;
    std::shared_ptr<LevelMeter> meter;
    AmplitudeClock clock = 0;
    const shell::EventKey<AmplitudePayload>* amplitude_event = nullptr;  // keys live for the process
    const shell::EventKey<std::string>* error_event = nullptr;
    ErrorSender errors;
    std::shared_ptr<SystemSource> system_source;  // mixed recordings only
    // Samples (at target_rate) of one source not yet matched with the other's: the two arrive in
    // buffers of their own sizes and times, and each output sample pairs one of each, so a mixed
    // file stays as long as the recording and the two sources stay in step. A source that is
    // late is waited for (up to MIX_WAIT_LIMIT_MS): mixing silence in its place would put the
    // rest of its audio that much later, an audible jump.
    std::vector<float> system_backlog;
    std::vector<float> microphone_backlog;
    WallClockMs now_ms = unix_time_ms;
    bool kept_reported = false;  // the worker is told once that the file stopped growing
};

enum class SessionKind : std::uint8_t { Recording, Dictation };

// One interleaved buffer from the device layer: converted to f32 (I16 v/32767; U16
// (v/65535)*2-1, dictation only; F32 as it is) and passed to the session's processor.
void input_data_callback(CaptureContext& context, SessionKind kind, const audio::SampleBuffer& buffer);
// "Audio input stream error: {}" on the runtime-error channel and the session's error event.
void input_stream_error_callback(CaptureContext& context, const audio::StreamError& error);

void process_speech_samples(CaptureContext& context, std::span<const float> samples);
void process_recording_samples(CaptureContext& context, std::span<const float> samples,
                               std::optional<SystemSamples> system);
// Only tries the lock: a busy or absent source gives none.
std::optional<SystemSamples> drain_system_samples(SystemSource* source);
// How long a mixed recording waits for the later source before the other goes out alone.
inline constexpr std::uint32_t MIX_WAIT_LIMIT_MS = 200;
// At the end of a mixed recording, once its streams have stopped: the last system samples are
// matched and what still waits is written, the missing source as silence.
void flush_mixed_samples(CaptureContext& context, std::optional<SystemSamples> last);

// ---- system-audio-only recordings ----

// What the poll thread reports when an append fails; it ends then.
inline constexpr std::string_view SYSTEM_AUDIO_WRITE_FAILED = "Failed to write system audio";

// The file reached the WAV format's size limit, or the disk is full: not a failed write. The
// audio thread tells the worker (on the runtime-error channel, without an event of its own); the
// worker ends the session there, keeps the finalised file and emits the text on the error event.
inline constexpr std::string_view SIZE_LIMIT_REACHED =
    "The recording reached the WAV file size limit (4 GiB) and ended there; its file is kept";
inline constexpr std::string_view DISK_FULL_REACHED = "The disk is full: the recording ended there; its file is kept";
// Which of the two texts tells why `writer` stopped (it is full()).
std::string_view kept_ending_text(const WavWriter& writer);
// The text when the session's writer was stopped by the size limit or a full disk and by no
// failed write; none otherwise.
std::optional<std::string> writer_kept_ending(WavSlot& slot);

struct SystemAudioPollContext {
    std::stop_token stop;  // the stop wakes a pass's wait at once
    std::unique_ptr<SystemAudioStream> stream;  // dropped by the thread when it ends
    SharedWavWriter writer;
    std::shared_ptr<LevelMeter> meter;
    AmplitudeClock clock = 0;
    EventSink events;
    ErrorSender errors;
    WallClockMs now_ms = unix_time_ms;
    std::chrono::milliseconds interval{10};
};
// Body of the thread "orvia-system-audio-poll".
void system_audio_poll_loop(SystemAudioPollContext context);

// ---- system audio start ----

struct WarmupTimings {
    std::chrono::milliseconds first_callback{800};
    std::chrono::milliseconds guard{180};
    std::chrono::milliseconds first_samples{1500};
};
// Silence on the default output, then the monitor stream once its first samples came.
// `mode` ("mixed" or "system-only") is only logged.
Result<std::unique_ptr<SystemAudioStream>> start_system_audio_with_warmup(std::string_view mode,
                                                                         const WarmupTimings& timings = {});

}  // namespace orvia::voice
