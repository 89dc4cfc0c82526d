/*
 * Turns audio buffers into WAV samples, level events and error reports. A device buffer is
 * converted to float, averaged to mono and resampled; in a mixed session it is then queued and
 * paired with system samples before being appended. Its level comes from the microphone alone, not
 * from the mix. System audio recorded alone takes a shorter path in a polling loop. Both paths
 * append under the slot's lock and skip the meter when the append fails. A mixed session needs a
 * final flush, after its streams stop, to write what is still queued.
 */
#include "plugins/voice/recording.hpp"

#include "libs/log-setup/log.hpp"
#include "platform/shell/app.hpp"
#include "plugins/voice/errors.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/output_warmup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvia::voice {

namespace {

constexpr const char* TARGET = "voice::recording";
constexpr std::uint64_t AMPLITUDE_INTERVAL_MS = 50;

// NaN passes through, as the meter's arithmetic expects.
float clamp_nan(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }
float c01(float x) { return clamp_nan(x, 0.0f, 1.0f); }
// Unlike the clamps above, this turns NaN into 0.
float pos(float x) { return x > 0.0f ? x : 0.0f; }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The wall clock may step back; elapsed then counts as 0 and nothing goes out until time is 50 ms
// past the last emission. A clock starting at 0 lets the first level through at once. The clock
// advances even when there is no event key.
void emit_amplitude(const EventSink& events, AmplitudeClock& clock, const WallClockMs& now_ms,
                    const shell::EventKey<AmplitudePayload>* event, const AmplitudePayload& payload) {
    std::uint64_t now = now_ms();
    std::uint64_t elapsed = now >= clock ? now - clock : 0;
    if (elapsed < AMPLITUDE_INTERVAL_MS) return;
    clock = now;
    if (event) events.emit(*event, payload);
}

// The count must not be 0; the callers return or skip on empty input. std::fmin prefers the number
// over NaN, so a buffer holding a NaN measures as 1 and does not put NaN into the meter, whose
// state carries over to later buffers.
float rms_of(float sum_sq, std::size_t count) {
    return std::fmin(1.0f, std::sqrt(sum_sq / static_cast<float>(count)));
}

struct AppendFailure {
    std::string text;
    std::optional<std::string_view> kept;  // the file is whole and cannot grow: why, for the worker
};

// Appends under the writer's lock; the first failing append, if any.
std::optional<AppendFailure> append_all(WavSlot& slot, std::span<const float> samples) {
    std::lock_guard guard(slot.mutex);
    // Once the writer has been taken out for finalising, late buffers are dropped here and count
    // as a success, not as an error.
    if (!slot.writer || samples.empty()) return std::nullopt;
    for (float x : samples) {
        if (auto appended = slot.writer->append(to_pcm16(x)); !appended) {
            std::optional<std::string_view> kept;
            // A full writer that also has a failure gets no kept text, so callers treat it as a
            // failed write. Samples before the failing one have already been appended; the rest of
            // the buffer is not tried.
            if (slot.writer->full() && !slot.writer->failure()) kept = kept_ending_text(*slot.writer);
            return AppendFailure{appended.error().message, kept};
        }
    }
    return std::nullopt;
}

std::vector<float> at_target_rate(SystemSamples system, std::uint32_t target_rate) {
    if (system.sample_rate == target_rate) return std::move(system.samples);
    return resample_linear(system.samples, system.sample_rate, target_rate);
}

// The mixed samples ready to be written: every microphone sample that has its system sample,
// and those that waited longer than the limit (or all, at the end) with silence for the other.
// System audio running more than the limit ahead loses its oldest samples.
std::vector<float> take_mixed(CaptureContext& context, bool at_end) {
    auto& mic = context.microphone_backlog;
    auto& system = context.system_backlog;
    // At 48000 Hz the limit is 48000 * 200 / 1000 = 9600 samples.
    const std::size_t limit = static_cast<std::size_t>(context.target_rate) * MIX_WAIT_LIMIT_MS / 1000;
    const std::size_t paired = std::min(mic.size(), system.size());
    const std::size_t waiting = mic.size() - paired;
    // With that limit, 10000 microphone and 300 system samples give 300 paired, 9700 waiting and
    // 100 alone: 400 go out and 9600 stay queued.
    const std::size_t alone = at_end ? waiting : (waiting > limit ? waiting - limit : 0);
    std::vector<float> out = mix_with_system(std::span<const float>(mic.data(), paired + alone),
                                             std::span<const float>(system.data(), paired));
    mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(paired + alone));
    system.erase(system.begin(), system.begin() + static_cast<std::ptrdiff_t>(paired));
    // System samples are left over only when the microphone queue has been emptied, so the
    // trimming never discards one that had a partner.
    if (system.size() > limit) system.erase(system.begin(), system.end() - static_cast<std::ptrdiff_t>(limit));
    return out;
}

void process_samples(CaptureContext& context, std::span<const float> samples, std::optional<SystemSamples> system) {
    if (samples.empty() || context.channels == 0) return;
    MonoFrames mono = mix_down(samples, context.channels);
    // The mono samples may be moved away here; below this point only the peak and the sum of
    // squares of mono are still valid to read.
    std::vector<float> out = context.target_rate == context.input_rate
                                 ? std::move(mono.samples)
                                 : resample_linear(mono.samples, context.input_rate, context.target_rate);
    if (context.system_source) {
        if (system && !system->samples.empty()) {
            std::vector<float> resampled = at_target_rate(std::move(*system), context.target_rate);
            context.system_backlog.insert(context.system_backlog.end(), resampled.begin(), resampled.end());
        }
        context.microphone_backlog.insert(context.microphone_backlog.end(), out.begin(), out.end());
        // The result may be empty while the microphone waits for its partner. Appending nothing
        // succeeds, so the level meter keeps moving during the wait.
        out = take_mixed(context, false);
    }
    if (auto failure = append_all(*context.writer, out)) {
        if (failure->kept) {
            // Each later buffer fails the same way on a full file, so the flag keeps the worker
            // from being told again. No error event is emitted here, unlike for the failed write
            // below.
            if (!context.kept_reported && context.errors) context.errors(std::string(*failure->kept));
            context.kept_reported = true;
            return;
        }
        std::string text = RecordingError(RecordingError::Kind::WriteFile, failure->text).display();
        if (context.errors) context.errors(text);
        if (context.error_event) emit_error_event(context.events, *context.error_event, text);
        return;
    }
    // Rounds up as mix_down does: 7 values in 2 channels are 4 frames. Counted from the input
    // because mono.samples may be empty by now, and its resampled copy has another length.
    const std::size_t frames = (samples.size() + context.channels - 1) / context.channels;
    AmplitudePayload payload = context.meter->update(rms_of(mono.sum_sq, frames), mono.peak);
    emit_amplitude(context.events, context.clock, context.now_ms, context.amplitude_event, payload);
}

}  // namespace

// ---- level meter ----

shell::JsonValue amplitude_json(const AmplitudePayload& payload) {
    shell::JsonValue json = shell::JsonValue::object();
    json["level"] = payload.level;
    json["rms"] = payload.rms;
    json["peak"] = payload.peak;
    return json;
}

AmplitudePayload LevelMeter::update(float rms, float peak) {
    // The four fields adapt from buffer to buffer and must change together, so the lock covers the
    // whole update.
    std::lock_guard guard(m_mutex);
    float& f = m_floor;
    float& c = m_ceiling;
    float& h = m_peak_hold;
    float& l = m_level;

    // The floor learns only from quiet buffers. At an rms of 0.035 or more it is blended with
    // itself and stays put, so speech does not raise it.
    const float q = rms < 0.035f ? rms : f;
    f = clamp_nan(0.985f * f + 0.015f * q, 0.002f, 0.03f);
    c = clamp_nan(0.93f * c + 0.07f * rms, 0.002f, 0.75f);

    const float t = std::fmax(peak, 1.25f * rms);
    // The held peak rises by 18% of the gap per buffer but falls by only 1.5%, so the scale does
    // not collapse in short pauses.
    h = t > h ? 0.82f * h + 0.18f * t : 0.985f * h + 0.015f * t;
    h = clamp_nan(h, 0.065f, 0.75f);

    const float gate = clamp_nan(f + 0.002f, 0.003f, 0.028f);
    // The top stays about 0.05 or more above the gate, which keeps the divisors below positive.
    const float top = clamp_nan(std::fmax(std::fmax(0.98f * h, 1.28f * c), gate + 0.05f), 0.065f, 0.75f);

    // A fresh meter given rms 0.1 and peak 0.3 has gate 0.008 and top about 0.149, so R is 0.092 /
    // 0.141 = 0.65, P is capped at 1 and N is about 0.11.
    const float R = c01((rms - gate) / (top - gate));
    const float P = c01((peak - 0.8f * gate) / (1.12f * top - 0.8f * gate));
    const float N = c01((c - gate) / (top - gate));
    const float K = std::fmin(1.0f, pos(P - N));
    const float D = std::fmin(1.0f, std::fabs(R - N));

    float L = c01(0.56f * R + 0.24f * K + 0.2f * D - clamp_nan(0.2f * N, 0.0f, 0.16f));
    // Weak levels are lifted so that quiet speech still shows: 0.1 becomes 0.134 and 0.3 becomes
    // 0.348.
    if (L < 0.2f) {
        L *= 1.34f;
    } else if (L < 0.42f) {
        L *= 1.16f;
    }
    L = c01(L);

    const float boost = clamp_nan(0.12f * D + 0.42f * pos(P - R), 0.0f, 0.24f);
    const float target = c01(std::pow(L, 0.86f) + boost);
    // Rises cover 36% of the gap per buffer, falls 12%. In the case above the target is about
    // 0.91, so the level goes from 0 to about 0.33.
    l = target > l ? l + (target - l) * 0.36f : l + (target - l) * 0.12f;

    // Only the reported level snaps to 0 below 0.006; the stored one goes on decaying. The rms and
    // peak are not smoothed, and their exponents below 1 raise small values.
    return {l < 0.006f ? 0.0f : std::fmin(1.0f, l), c01(std::pow(R, 0.84f)), c01(std::pow(P, 0.76f))};
}

// ---- pure steps ----

std::int16_t to_pcm16(float x) {
    float y = x * 32767.0f;
    // NaN would pass both range checks below, and converting it to an integer is undefined. The
    // range checks come before the cast for the same reason. An x of 0.5 gives 16383.5, rounded to
    // 16384; -1 gives -32767.
    if (std::isnan(y)) return 0;
    y = std::round(y);  // half away from zero
    if (y >= 32767.0f) return 32767;
    if (y <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(y);
}

MonoFrames mix_down(std::span<const float> interleaved, std::uint16_t channels) {
    MonoFrames mono;
    if (channels == 0) return mono;
    mono.samples.reserve((interleaved.size() + channels - 1) / channels);
    for (std::size_t start = 0; start < interleaved.size(); start += channels) {
        std::size_t count = std::min<std::size_t>(channels, interleaved.size() - start);
        float sum = 0;
        for (std::size_t i = 0; i < count; ++i) sum += interleaved[start + i];
        // Divides by the values actually present, so a short last frame is not made quieter:
        // stereo input 0.2, 0.4, 0.6 gives 0.3 and 0.6.
        float value = clamp_nan(sum / static_cast<float>(count), -1.0f, 1.0f);
        if (std::fabs(value) > mono.peak) mono.peak = std::fabs(value);
        mono.sum_sq += value * value;
        mono.samples.push_back(value);
    }
    return mono;
}

std::vector<float> resample_linear(std::span<const float> s, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return {s.begin(), s.end()};
    const std::size_t n = s.size();
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    const double rounded = std::round(static_cast<double>(n) * ratio);
    // The length is rounded for each buffer, so a very short one can vanish: one sample from 48000
    // to 16000 Hz gives 0.33, hence no output.
    const std::size_t n_out = rounded > 0 ? static_cast<std::size_t>(rounded) : 0;
    std::vector<float> out;
    if (n_out == 0 || n == 0) return out;
    out.resize(n_out);
    for (std::size_t i = 0; i < n_out; ++i) {
        const double position = static_cast<double>(i) / ratio;
        std::size_t k = std::min(static_cast<std::size_t>(std::floor(position)), n - 1);
        // Past the last input sample both indexes meet and its value is held. Going from 24000 to
        // 48000 Hz, 3 samples become 6: output 3 lies at 1.5, halfway between s[1] and s[2], while
        // output 5 lies at 2.5 and repeats s[2].
        const std::size_t k1 = std::min(k + 1, n - 1);
        const auto frac = static_cast<float>(position - static_cast<double>(k));
        out[i] = s[k] + (s[k1] - s[k]) * frac;
    }
    return out;
}

std::vector<float> mix_with_system(std::span<const float> mic, std::span<const float> system) {
    std::vector<float> out(std::max(mic.size(), system.size()));
    for (std::size_t k = 0; k < out.size(); ++k) {
        float a = k < mic.size() ? mic[k] : 0.0f;
        float b = k < system.size() ? system[k] : 0.0f;
        // The half applies even where one source is missing, so 0.8 alone gives 0.4 and a source
        // keeps its loudness when the other drops out.
        out[k] = clamp_nan((a + b) * 0.5f, -1.0f, 1.0f);
    }
    return out;
}

// ---- session callbacks ----

EventSink event_sink_of(const shell::AppHandle& app) {
    // The sink has checked the key and written the payload; what reaches the app is that. The
    // worker goes on whatever becomes of a level or a state, as with AppHandle::emit_best_effort.
    return EventSink([app](std::string_view event, shell::JsonValue payload) {
        static_cast<void>(app.emit_untyped(event, std::move(payload)));
    });
}

std::string_view kept_ending_text(const WavWriter& writer) {
    // The caller must know that the writer is full: one that is still growing would get the size
    // limit text.
    return writer.disk_full() ? DISK_FULL_REACHED : SIZE_LIMIT_REACHED;
}

std::optional<std::string> writer_kept_ending(WavSlot& slot) {
    std::lock_guard guard(slot.mutex);
    if (!slot.writer || !slot.writer->full() || slot.writer->failure()) return std::nullopt;
    return std::string(kept_ending_text(*slot.writer));
}

void log_voice_error(std::string_view text) { ORVIA_ERROR("voice::commands", "[voice_cmd] {}", text); }

void emit_error_event(const EventSink& events, const shell::EventKey<std::string>& event, const std::string& text) {
    // Logged first, so the line is written even when the sink is empty and emits nothing.
    log_voice_error(text);
    events.emit(event, text);
}

std::uint64_t unix_time_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void input_data_callback(CaptureContext& context, SessionKind kind, const audio::SampleBuffer& buffer) {
    std::vector<float> converted;
    switch (buffer.format) {
        case audio::SampleFormat::F32: {
            auto values = buffer.samples<float>();
            converted.assign(values.begin(), values.end());
            break;
        }
        case audio::SampleFormat::I16: {
            auto values = buffer.samples<std::int16_t>();
            converted.reserve(values.size());
            // The lowest value, -32768, lands just below -1; the clamp in mix_down brings it back
            // into range.
            for (auto v : values) converted.push_back(static_cast<float>(v) / 32767.0f);
            break;
        }
        case audio::SampleFormat::U16: {
            if (kind != SessionKind::Dictation) return;
            auto values = buffer.samples<std::uint16_t>();
            converted.reserve(values.size());
            // Maps 0 to -1 and 65535 to 1.
            for (auto v : values) converted.push_back(static_cast<float>(v) / 65535.0f * 2.0f - 1.0f);
            break;
        }
        default:
            return;  // the workers refuse other formats before a stream is built
    }
    if (kind == SessionKind::Dictation) {
        process_speech_samples(context, converted);
    } else {
        // Without a system source the drain gets a null pointer and gives none, so a
        // microphone-only recording takes the same path and skips the mixing.
        process_recording_samples(context, converted, drain_system_samples(context.system_source.get()));
    }
}

void input_stream_error_callback(CaptureContext& context, const audio::StreamError& error) {
    std::string text = fmt::format("Audio input stream error: {}", error.text());
    if (context.errors) context.errors(text);
    if (context.error_event) emit_error_event(context.events, *context.error_event, text);
}

void process_speech_samples(CaptureContext& context, std::span<const float> samples) {
    process_samples(context, samples, std::nullopt);
}

void process_recording_samples(CaptureContext& context, std::span<const float> samples,
                               std::optional<SystemSamples> system) {
    process_samples(context, samples, std::move(system));
}

std::optional<SystemSamples> drain_system_samples(SystemSource* source) {
    if (!source) return std::nullopt;
    // This runs for a microphone buffer, which must not wait for another thread. When the lock is
    // busy nothing is popped, and the next buffer tries again.
    std::unique_lock guard(source->mutex, std::try_to_lock);
    if (!guard.owns_lock() || !source->stream) return std::nullopt;
    SystemSamples drained;
    source->stream->pop_all(drained.samples);
    drained.sample_rate = sample_rate_u32(source->stream->sample_rate());
    return drained;
}

void flush_mixed_samples(CaptureContext& context, std::optional<SystemSamples> last) {
    // Only mixed sessions queue samples. The backlogs have no lock, so the input callback must no
    // longer be running when this is called.
    if (!context.system_source) return;
    if (last && !last->samples.empty()) {
        std::vector<float> resampled = at_target_rate(std::move(*last), context.target_rate);
        context.system_backlog.insert(context.system_backlog.end(), resampled.begin(), resampled.end());
    }
    // A failure stays in the writer, where the worker finds it.
    static_cast<void>(append_all(*context.writer, take_mixed(context, true)));
    // System samples beyond the last microphone sample are dropped, so a mixed file ends where the
    // microphone did.
    context.system_backlog.clear();
}

// ---- poll thread ----

void system_audio_poll_loop(SystemAudioPollContext context) {
    std::vector<float> samples;
    std::mutex mutex;
    std::condition_variable_any woken;
    while (!context.stop.stop_requested()) {
        samples.clear();
        // Samples go to the file at the stream's own rate, with no resampling, so the writer must
        // have been opened with that rate.
        context.stream->pop_all(samples);
        if (!samples.empty()) {
            float peak = 0, sum_sq = 0;
            for (float s : samples) {
                // The clamping serves the meter only; the file gets the raw samples, which
                // to_pcm16 limits itself.
                float clamped = clamp_nan(s, -1.0f, 1.0f);
                if (std::fabs(clamped) > peak) peak = std::fabs(clamped);
                sum_sq += clamped * clamped;
            }
            // Either kind of failure ends the loop, so it is reported once without a flag.
            // Returning also drops the stream, which the context owns.
            if (auto failure = append_all(*context.writer, samples)) {
                if (context.errors) {
                    context.errors(std::string(failure->kept ? *failure->kept : SYSTEM_AUDIO_WRITE_FAILED));
                }
                return;
            }
            AmplitudePayload payload = context.meter->update(rms_of(sum_sq, samples.size()), peak);
            emit_amplitude(context.events, context.clock, context.now_ms, &voice::events().recording_amplitude_changed,
                           payload);
        }
        std::unique_lock guard(mutex);
        // The mutex is local and guards no data; the wait just requires one. The predicate stays
        // false and nothing notifies, so a pass ends after the interval or on a stop request.
        woken.wait_for(guard, context.stop, context.interval, [] { return false; });
    }
}

// ---- system audio start ----

Result<std::unique_ptr<SystemAudioStream>> start_system_audio_with_warmup(std::string_view mode,
                                                                         const WarmupTimings& timings) {
    using Clock = std::chrono::steady_clock;
    const auto t_total = Clock::now();
    const auto t_warm = Clock::now();
    auto output = audio::default_output_device();
    if (!output) return fail("No default audio output device was found");

    // Shared with the callbacks, each holding its own reference, so the state lives as long as the
    // stream may still call them.
    auto state = std::make_shared<WarmupState>();
    audio::StreamOptions options;
    options.name = "orvia-output-warmup";
    auto warmup = audio::OutputStream::open(
        output->id, output->config, options,
        {.fill = [state](std::span<std::byte> buffer,
                         audio::SampleFormat format) { warmup_output_callback(*state, buffer, format); },
         .error = warmup_stream_error_callback,
         .pulled = [state] { warmup_pulled(*state); }});
    if (!warmup) return fail(fmt::format("Failed to build the default output warmup stream: {}", warmup.error().message));
    if (auto started = warmup.value()->play(); !started) {
        return fail(fmt::format("Failed to start the default output warmup stream: {}", started.error().message));
    }

    bool received;
    {
        std::unique_lock guard(state->mutex);
        // The predicate also catches a pull that came before the wait began. A timeout is not an
        // error: the start goes on and the log records that no callback was received.
        received = state->changed.wait_for(guard, timings.first_callback, [&] { return state->callback_received; });
    }
    if (received) {
        auto passed = Clock::now() - t_warm;
        // The guard counts from the start of the warm-up, not from the pull: with 180 ms, a pull
        // seen at 50 ms leaves 130 ms to sleep, and one at 250 ms leaves none.
        if (passed < timings.guard) std::this_thread::sleep_for(timings.guard - passed);
    }
    const auto& config = output->config;
    ORVIA_INFO(TARGET,
               "[voice_cmd] Default output warmup guard is active: mode={}, callback_received={}, elapsed_ms={}, "
               "device={}, sample_rate={}, channels={}, sample_format={}",
               mode, received ? "true" : "false", elapsed_ms(t_warm),
               output->name ? fmt::format("Some(\"{}\")", *output->name) : std::string("None"), config.sample_rate,
               config.channels, audio::format_name(config.format));

    const auto t_capture = Clock::now();
    // The warm-up stream is still in scope here and lasts until the function returns, so the
    // output keeps playing silence while the capture starts and waits for its first samples.
    auto capture = SystemAudioCapture::create();
    if (!capture) return fail(capture.error());
    auto stream = SystemAudioCapture::stream(std::move(capture.value()));
    if (!stream) return fail(stream.error());
    const bool first = stream.value()->wait_for_first_samples(timings.first_samples);
    ORVIA_INFO(TARGET,
               "[voice_cmd] System audio capture startup finished: mode={}, sample_rate={}, "
               "first_samples_received={}, capture_elapsed_ms={}, total_elapsed_ms={}",
               mode, sample_rate_u32(stream.value()->sample_rate()), first ? "true" : "false", elapsed_ms(t_capture),
               elapsed_ms(t_total));
    // Checked after the log line, so the timings are recorded for a failed start too. Returning
    // the error drops the capture stream.
    if (!first) {
        return fail(fmt::format("System audio tap did not receive samples within {} ms", timings.first_samples.count()));
    }
    return std::move(stream.value());
}

}  // namespace orvia::voice
