// The sample pipeline's arithmetic and its per-buffer behaviour, without a sound server.

#include "plugins/voice/events.hpp"
#include "plugins/voice/output_warmup.hpp"
#include "plugins/voice/recording.hpp"
#include "plugins/voice/system_audio/linux.hpp"
#include "plugins/voice/tests/recorder.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

namespace orvia::voice {
namespace {

using testing::EventRecorder;

// Every number the pipeline's rules fix, as one table: the level meter from a fresh state, the
// 16-bit conversion, and the resampler's output lengths.
TEST(SamplePipeline, NumericExamples) {
    // Builds a closure that runs all the updates through a fresh LevelMeter and returns one field
    // of the last payload: 0 is level, 1 is rms, anything else is peak. The inner lambda copies
    // updates and field because it runs after this call has returned; capturing them by reference
    // would leave it reading dead parameters.
    auto meter_after = [](std::vector<std::pair<float, float>> updates, int field) {
        return [updates, field] {
            LevelMeter meter;
            AmplitudePayload payload;
            for (auto [rms, peak] : updates) payload = meter.update(rms, peak);
            return static_cast<double>(field == 0 ? payload.level : field == 1 ? payload.rms : payload.peak);
        };
    };
    // Repeats a (0, 0) update the given number of times, so a row can look at the meter's state at
    // a chosen step of silence.
    auto silence = [&](int updates, int field) {
        return meter_after(std::vector<std::pair<float, float>>(static_cast<std::size_t>(updates), {0.0f, 0.0f}), field);
    };
    // The scale is 32767 on both sides, and the limits are those of the 16-bit type: -1 gives
    // -32767, while -1.5 would be -49150.5 and stops at -32768. For 0.5 the product is 16383.5,
    // which goes to 16384.
    auto pcm = [](float x) { return [x] { return static_cast<double>(to_pcm16(x)); }; };
    // Only the length matters here, so the input is a constant. The expected length is n * to /
    // from without its fraction: 100 * 16000 / 44100 = 36.28 gives 36. A rate of 0 on either side
    // has no usable ratio, and the input length comes back unchanged.
    auto resampled_length = [](std::size_t n, std::uint32_t from, std::uint32_t to) {
        return [=] { return static_cast<double>(resample_linear(std::vector<float>(n, 0.25f), from, to).size()); };
    };
    // One row of the table. The std::function lets meter, conversion and resampler checks share a
    // type, with every result widened to double, which holds 16-bit values and these lengths
    // exactly.
    struct Example {
        const char* what;
        std::function<double()> actual;
        double expected;
        // Largest allowed difference; 0 demands an exact match, as the integer results and the
        // exact zeros of the meter do.
        double tolerance;
    };
    // The payload's rms and peak are scaled values, not the inputs: an rms of 0.3 reads 1.0, and
    // one update then lifts the level from 0 to 0.36. Silence is not flat either: the level is
    // exactly 0 for two updates, about 0.006 for updates 3 to 6, and exactly 0 again from the
    // seventh row's step. A change to the meter's smoothing shows up in these rows first.
    const Example examples[] = {
        {"meter rms 0.3 peak 0.8: level", meter_after({{0.3f, 0.8f}}, 0), 0.36, 1e-5},
        {"meter rms 0.3 peak 0.8: rms", meter_after({{0.3f, 0.8f}}, 1), 1.0, 1e-6},
        {"meter rms 0.3 peak 0.8: peak", meter_after({{0.3f, 0.8f}}, 2), 1.0, 1e-6},
        {"meter rms 0.05 peak 0.2: level", meter_after({{0.05f, 0.2f}}, 0), 0.262250, 1e-5},
        {"meter rms 0.05 peak 0.2: rms", meter_after({{0.05f, 0.2f}}, 1), 0.403556, 1e-5},
        {"meter rms 0.05 peak 0.2: peak", meter_after({{0.05f, 0.2f}}, 2), 1.0, 1e-6},
        {"silence update 1", silence(1, 0), 0.0, 0},
        {"silence update 2", silence(2, 0), 0.0, 0},
        {"silence update 3", silence(3, 0), 0.006247, 1e-5},
        {"silence update 4", silence(4, 0), 0.006437, 1e-5},
        {"silence update 5", silence(5, 0), 0.006368, 1e-5},
        {"silence update 6", silence(6, 0), 0.006204, 1e-5},
        {"silence update 7", silence(7, 0), 0.0, 0},
        {"silence update 20", silence(20, 0), 0.0, 0},
        {"silence rms", silence(3, 1), 0.0, 0},
        {"silence peak", silence(3, 2), 0.0, 0},
        {"pcm 1.5", pcm(1.5f), 32767, 0},
        {"pcm -1", pcm(-1.0f), -32767, 0},
        {"pcm -1.5", pcm(-1.5f), -32768, 0},
        {"pcm 0.5 rounds away from zero", pcm(0.5f), 16384, 0},
        {"pcm -0.5", pcm(-0.5f), -16384, 0},
        {"pcm NaN", pcm(std::numeric_limits<float>::quiet_NaN()), 0, 0},
        {"pcm +inf", pcm(std::numeric_limits<float>::infinity()), 32767, 0},
        {"pcm -inf", pcm(-std::numeric_limits<float>::infinity()), -32768, 0},
        {"pcm 1e30", pcm(1e30f), 32767, 0},
        {"resample 480 at 48000 to 16000", resampled_length(480, 48000, 16000), 160, 0},
        {"resample 441 at 44100 to 16000", resampled_length(441, 44100, 16000), 160, 0},
        {"resample 100 at 44100 to 16000 (36.28)", resampled_length(100, 44100, 16000), 36, 0},
        {"resample from 0 Hz copies", resampled_length(100, 0, 16000), 100, 0},
        {"resample to 0 Hz copies", resampled_length(100, 44100, 0), 100, 0},
        {"resample empty", resampled_length(0, 44100, 16000), 0, 0},
    };
    // The work happens in actual(), not while the table is built, and a failing row names itself
    // through what without stopping the others.
    for (const auto& example : examples) {
        EXPECT_NEAR(example.actual(), example.expected, example.tolerance) << example.what;
    }
}

// Indexes 0 to 4 hold the burst and 5 to 14 the silence. The release loop starts by comparing
// index 6 with 5, so the step from the last loud update to the first silent one is left out of
// both loops.
TEST(SamplePipeline, BurstThenSilenceRisesFastAndFallsSlowly) {
    LevelMeter meter;
    std::vector<float> levels;
    for (int i = 0; i < 5; ++i) levels.push_back(meter.update(0.3f, 0.8f).level);
    for (int i = 0; i < 10; ++i) levels.push_back(meter.update(0.0f, 0.0f).level);
    // Attack: at most 0.36 of the way to the top per update; release: at most 0.12 of the way
    // down, so the tail is long.
    for (int i = 1; i < 5; ++i) {
        EXPECT_GT(levels[i], levels[i - 1]) << i;
        // The bound shrinks as the level nears 1: from 0.36 the next level may be at most 0.36 +
        // 0.36 * 0.64 = 0.5904. The extra 1e-6 absorbs float rounding.
        EXPECT_LE(levels[i] - levels[i - 1], 0.36f * (1 - levels[i - 1]) + 1e-6f) << i;
    }
    for (int i = 6; i < 15; ++i) {
        EXPECT_LT(levels[i], levels[i - 1]) << i;
        EXPECT_LE(levels[i - 1] - levels[i], 0.12f * levels[i - 1] + 1e-6f) << i;
    }
    // For scale, five attacks at the full 0.36 reach 1 - 0.64^5 = 0.893, and ten releases at the
    // full 0.12 leave 0.893 * 0.88^10 = 0.249, still above this floor.
    EXPECT_GT(levels[14], 0.2f);
}

TEST(SamplePipeline, MixDownAndInterpolation) {
    // Five values in two channels make two whole frames and a half one: (0.2 + 0.4) / 2 = 0.3, (-1
    // - 2) / 2 = -1.5, and 0.7 divided by the one value present rather than by two.
    const std::vector<float> stereo{0.2f, 0.4f, -1.0f, -2.0f, 0.7f};
    MonoFrames mono = mix_down(stereo, 2);
    ASSERT_EQ(mono.samples.size(), 3u);
    EXPECT_FLOAT_EQ(mono.samples[0], 0.3f);
    EXPECT_FLOAT_EQ(mono.samples[1], -1.0f);  // -1.5 clamped
    EXPECT_FLOAT_EQ(mono.samples[2], 0.7f);   // the trailing half frame on its own
    // The peak is a magnitude: it comes from the frame at -1.0.
    EXPECT_FLOAT_EQ(mono.peak, 1.0f);
    // Squares are summed after clamping, so the second frame adds 1.0 and not the 2.25 of its raw
    // -1.5.
    EXPECT_FLOAT_EQ(mono.sum_sq, 0.09f + 1.0f + 0.49f);

    const std::vector<float> with_nan{std::numeric_limits<float>::quiet_NaN(), 0.5f};
    EXPECT_FLOAT_EQ(mix_down(with_nan, 1).peak, 0.5f);  // NaN does not replace the peak

    const std::vector<float> ramp{0, 1, 2, 3};
    // Output i reads the input at position i * 2 / 3. Output 4 falls at 2.67, between the samples
    // 2 and 3; output 5 falls at 3.33, past the last sample, and holds its value 3 instead of
    // extrapolating.
    const std::vector<float> up = resample_linear(ramp, 2, 3);
    const std::vector<float> expected{0, 2.0f / 3, 4.0f / 3, 2, 8.0f / 3, 3};
    ASSERT_EQ(up.size(), expected.size());
    for (std::size_t i = 0; i < up.size(); ++i) EXPECT_NEAR(up[i], expected[i], 1e-6) << i;
    // Halving the rate reads positions 0 and 2 exactly, so the result is compared without a
    // tolerance; averaging neighbours would give 0.5 and 2.5 instead.
    const std::vector<float> down = resample_linear(ramp, 4, 2);
    EXPECT_EQ(down, (std::vector<float>{0, 2}));
}

TEST(SamplePipeline, MixingWithSystemAudio) {
    std::vector<float> mic(512, 0.4f), system(300, 0.8f);
    std::vector<float> mixed = mix_with_system(mic, system);
    ASSERT_EQ(mixed.size(), 512u);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_FLOAT_EQ(mixed[i], 0.6f) << i;
    for (std::size_t i = 300; i < 512; ++i) ASSERT_FLOAT_EQ(mixed[i], 0.2f) << i;
    std::vector<float> loud(4, 1.0f), louder(4, 3.0f);
    EXPECT_EQ(mix_with_system(loud, louder), std::vector<float>(4, 1.0f));
}

// A session's context writing into a real WAV file in a temporary folder, with a clock the
// test moves.
struct Session {
    std::filesystem::path folder;
    EventRecorder events;
    std::vector<std::string> runtime_errors;
    // Milliseconds, read by the context through now_ms. Time stands still unless a test changes
    // it, so buffers sent without moving it fall in the same throttle interval.
    std::uint64_t now = 1'000'000;
    // Declared after the members its callbacks use, so it is destroyed before them. Those
    // callbacks capture this, so a Session has to stay where it was built.
    CaptureContext context;

    // The defaults have equal input and target rates and one channel, so samples reach the file
    // without resampling or mixing down.
    explicit Session(std::uint32_t input_rate = 16000, std::uint32_t target_rate = 16000, std::uint16_t channels = 1) {
        // The process id keeps parallel test processes apart, and the object's address keeps apart
        // two sessions alive in one test. The folder has to exist before the writer creates its
        // file in it.
        folder = std::filesystem::temp_directory_path() /
                 ("orvia-voice-" + std::to_string(::getpid()) + "-" +
                  std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(folder);
        context.events = events.sink();
        context.channels = channels;
        context.input_rate = input_rate;
        context.target_rate = target_rate;
        context.writer = std::make_shared<WavSlot>();
        // The file is created at the target rate because samples are resampled before they are
        // written; a header with the input rate would play at the wrong speed.
        context.writer->writer.emplace(WavWriter::create(path(), target_rate).value());
        context.meter = std::make_shared<LevelMeter>();
        context.amplitude_event = &voice::events().recording_amplitude_changed;
        context.error_event = &voice::events().recording_error;
        context.errors = [this](std::string text) { runtime_errors.push_back(std::move(text)); };
        context.now_ms = [this] { return now; };
    }
    // Uses the error_code overload so that a failed removal cannot throw out of a destructor. A
    // writer the test never finalised is still in its slot here, since members are destroyed after
    // this body; Linux allows an open file to be unlinked.
    ~Session() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path() const { return (folder / "recording.wav").string(); }
    // A mixed recording's context: its system audio comes in the calls, not from a stream.
    void mixed() { context.system_source = std::make_shared<SystemSource>(); }
    // As the worker ends a session: what the mix holds, then the file.
    std::uint64_t finalize() {
        // Has to come before the writer is taken: the held microphone samples need a writer in the
        // slot to go to.
        flush_mixed_samples(context, std::nullopt);
        std::optional<WavWriter> writer;
        {
            // Swapping under the lock leaves an empty optional in the slot, which is how a later
            // buffer learns that the file is closed. The slow part, finalising, runs after the
            // lock is released. Call this once per session, as a second call would find no writer.
            std::lock_guard guard(context.writer->mutex);
            writer.swap(context.writer->writer);
        }
        EXPECT_TRUE(writer->finalize());
        // The size tells how much was written: 44 bytes of header and 2 for each sample.
        return std::filesystem::file_size(path());
    }
};

TEST(SamplePipeline, AmplitudeEventsAreThrottledTo50Ms) {
    struct Case {
        // Each offset counts from the first buffer, not from the one before. In {30, 60, 90} the
        // event at 60 restarts the interval, so 90 is only 30 ms later and the total stays at 2.
        std::vector<std::uint64_t> offsets_ms;  // buffer times after the first
        std::size_t events;
    };
    const Case cases[] = {
        {{}, 1},             // the first buffer always emits
        {{30}, 1},           // 30 ms later: too soon
        {{50}, 2},           // 50 ms later: again
        {{30, 49, 50}, 2},   // measured from the last event, not the last buffer
        {{30, 60, 90}, 2},
        {{50, 100, 150}, 4},
    };
    for (const auto& c : cases) {
        // A new session per case, because the time of the last event lives in the context and
        // would carry over.
        Session session;
        const std::vector<float> buffer(160, 0.25f);
        const std::uint64_t start = session.now;
        process_speech_samples(session.context, buffer);
        for (auto offset : c.offsets_ms) {
            session.now = start + offset;
            process_speech_samples(session.context, buffer);
        }
        EXPECT_EQ(session.events.count("recording://amplitude-changed"), c.events) << c.offsets_ms.size();
    }
}

// Even the first buffer, which otherwise always emits an amplitude event, stays silent in both
// cases, and the file ends as a bare 44-byte header.
TEST(SamplePipeline, EmptyBuffersAndZeroChannelsDoNothing) {
    Session session;
    process_speech_samples(session.context, {});
    session.context.channels = 0;
    const std::vector<float> buffer(160, 0.25f);
    process_speech_samples(session.context, buffer);
    EXPECT_EQ(session.events.count(), 0u);
    EXPECT_EQ(session.finalize(), 44u);
}

// Two stereo buffers of 512 frames give 1024 mono samples, or 2048 bytes. The 150 system samples
// double to 300 at 48000 Hz, so indexes 0 to 299 are mixed and the other 724 microphone samples
// wait, well under the 200 ms limit, until finalize flushes them.
TEST(SamplePipeline, MixedBufferIsResampledHalvedAndWritten) {
    Session session(48000, 48000, 2);
    session.mixed();
    const std::vector<float> stereo(1024, 0.4f);  // 512 frames
    SystemSamples system{std::vector<float>(150, 0.8f), 24000};  // 300 samples at 48000
    process_recording_samples(session.context, stereo, system);
    process_recording_samples(session.context, stereo, std::nullopt);
    ASSERT_EQ(session.finalize(), 44u + 2 * 1024);
    std::vector<std::int16_t> written = testing::read_wav_samples(session.path());
    ASSERT_EQ(written.size(), 1024u);
    EXPECT_EQ(written[0], to_pcm16(0.6f));
    EXPECT_EQ(written[298], to_pcm16(0.6f));
    // The system audio never came for the rest: at the end it goes out with silence, halved.
    EXPECT_EQ(written[400], to_pcm16(0.2f));
    EXPECT_EQ(written[600], to_pcm16(0.2f));

    // Without system audio (a microphone recording, or a mixed one whose system audio could not
    // start) the microphone is written unchanged, at once.
    Session alone(48000, 48000, 2);
    process_recording_samples(alone.context, stereo, std::nullopt);
    {
        std::lock_guard guard(alone.context.writer->mutex);
        // Checked before finalize: 512 samples of 2 bytes have already been handed to the writer,
        // none held back, because this context has no system_source to wait for.
        EXPECT_EQ(alone.context.writer->writer->data_bytes(), 1024u);
    }
    ASSERT_EQ(alone.finalize(), 44u + 1024);
    EXPECT_EQ(testing::read_wav_samples(alone.path()), std::vector<std::int16_t>(512, to_pcm16(0.4f)));
}

// The two sources of a mixed recording deliver at times of their own. However their buffers
// fall, each microphone sample is mixed with the system sample of the same moment: a late
// system buffer is waited for, not replaced by silence with the rest of the system audio a
// buffer later (a gap and a jump in phase).
TEST(SamplePipeline, MixedSourcesStayInStepWhicheverIsLate) {
    struct Case {
        const char* what;
        // Counted in blocks of n samples. A 0 passes std::nullopt, and a larger count delivers the
        // overdue blocks in one buffer.
        std::vector<std::size_t> chunks;  // system buffers arriving with each microphone buffer
    };
    const Case cases[] = {
        {"in step", {1, 1, 1, 1, 1, 1}},
        {"one system buffer late", {1, 1, 0, 2, 1, 1}},
        {"lock busy three times", {1, 0, 0, 0, 4, 1}},
        {"system audio first", {2, 0, 1, 1, 1, 1}},
        {"late at the end", {1, 1, 1, 1, 0, 0}},
    };
    constexpr std::size_t n = 480;  // 10 ms at 48000 Hz
    // A sine makes every slip visible: its period is about 48.3 samples, so a block of 480 is 9.93
    // periods and a shift by one whole block still changes the values. With a constant signal such
    // a shift would pass unnoticed.
    auto system_value = [](std::size_t k) { return std::sin(static_cast<float>(k) * 0.13f) * 0.8f; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(48000, 48000, 1);
        session.mixed();
        const std::vector<float> mic(n, 0.25f);
        // Running index into the sine, so that it continues across buffers; after the loop it is
        // the number of system samples delivered.
        std::size_t sent = 0;
        for (std::size_t count : c.chunks) {
            SystemSamples system{{}, 48000};
            for (std::size_t k = 0; k < count * n; ++k) system.samples.push_back(system_value(sent + k));
            sent += count * n;
            process_recording_samples(session.context, mic, count ? std::optional(system) : std::nullopt);
        }
        const std::size_t total = c.chunks.size() * n;
        ASSERT_EQ(session.finalize(), 44u + 2 * total);
        const std::vector<std::int16_t> written = testing::read_wav_samples(session.path());
        ASSERT_EQ(written.size(), total);
        // The value total means that nothing was wrong. Stopping at the first mismatch reports one
        // index instead of thousands of failures.
        std::size_t first_wrong = total;
        for (std::size_t k = 0; k < total && first_wrong == total; ++k) {
            // Past the delivered system audio the microphone goes out halved, 0.25 / 2 = 0.125.
            // Only the last case gets there: 4 of its 6 blocks arrive, so samples 1920 to 2879 are
            // unmixed.
            const float expected = k < sent ? (0.25f + system_value(k)) * 0.5f : 0.125f;
            if (written[k] != to_pcm16(expected)) first_wrong = k;
        }
        EXPECT_EQ(first_wrong, total) << "the first sample not mixed in step";
    }
}

// A system source that stops delivering holds the microphone back for 200 ms at most; past
// that the microphone goes out alone, and the system audio is mixed in again when it comes.
TEST(SamplePipeline, AStalledSystemSourceHoldsTheMicrophoneBack200Ms) {
    constexpr std::size_t n = 480;
    constexpr std::size_t limit = 9600;  // 200 ms at 48000 Hz
    Session session(48000, 48000, 1);
    session.mixed();
    const std::vector<float> mic(n, 0.25f);
    auto chunk = [](float value) { return SystemSamples{std::vector<float>(n, value), 48000}; };
    process_recording_samples(session.context, mic, chunk(0.75f));
    // These 30 buffers bring 14400 samples. The newest 9600 stay in the backlog and the oldest
    // 4800 are written alone.
    for (int i = 0; i < 30; ++i) process_recording_samples(session.context, mic, std::nullopt);
    EXPECT_EQ(session.context.microphone_backlog.size(), limit);
    // Each call adds 480 microphone samples and mixes the 480 oldest held ones, so the backlog
    // stays at its limit while system audio flows again.
    for (int i = 0; i < 5; ++i) process_recording_samples(session.context, mic, chunk(0.75f));
    EXPECT_EQ(session.context.microphone_backlog.size(), limit);
    ASSERT_EQ(session.finalize(), 44u + 2 * 36 * n);
    const std::vector<std::int16_t> written = testing::read_wav_samples(session.path());
    ASSERT_EQ(written.size(), 36 * n);
    // End of the stretch written alone: 31 * 480 - 9600 = 5280. The five returning blocks cover
    // 5280 to 7679 at (0.25 + 0.75) / 2 = 0.5, and the 9600 samples left in the backlog follow at
    // 0.125 when the session is finalised, which makes 36 * 480 = 17280 in all.
    const std::size_t alone_end = 31 * n - limit;
    for (std::size_t k = 0; k < written.size(); ++k) {
        const bool mixed = k < n || (k >= alone_end && k < alone_end + 5 * n);
        ASSERT_EQ(written[k], to_pcm16(mixed ? 0.5f : 0.125f)) << k;
    }
}

// System audio comes in buffers of its own sizes: what runs ahead of the microphone waits for
// the microphone's next buffer, so the file is as long as the microphone's part.
TEST(SamplePipeline, SystemSamplesAheadOfTheMicrophoneWaitForItsNextBuffer) {
    // The first call mixes 512 samples and keeps 800 - 512 = 288 system samples. They cover
    // indexes 512 to 799 of the second buffer, and its last 224 samples go out with silence at the
    // end.
    Session session(48000, 48000, 1);
    session.mixed();
    const std::vector<float> mic(512, 0.4f);
    SystemSamples system{std::vector<float>(800, 0.8f), 48000};
    process_recording_samples(session.context, mic, system);
    process_recording_samples(session.context, mic, std::nullopt);
    ASSERT_EQ(session.finalize(), 44u + 2 * 1024);
    std::vector<std::int16_t> written = testing::read_wav_samples(session.path());
    ASSERT_EQ(written.size(), 1024u);
    EXPECT_EQ(written[0], to_pcm16(0.6f));
    EXPECT_EQ(written[511], to_pcm16(0.6f));
    EXPECT_EQ(written[799], to_pcm16(0.6f));  // the 288 that waited
    EXPECT_EQ(written[800], to_pcm16(0.2f));
}

TEST(SamplePipeline, LateBufferAfterFinaliseOnlyMovesTheMeter) {
    Session session;
    const std::vector<float> buffer(160, 0.5f);
    process_speech_samples(session.context, buffer);
    const auto size = session.finalize();
    // Moves the clock past the 50 ms throttle; without this the second buffer would emit no event
    // to compare.
    session.now += 100;
    process_speech_samples(session.context, buffer);
    EXPECT_EQ(std::filesystem::file_size(session.path()), size);
    auto amplitudes = session.events.payloads("recording://amplitude-changed");
    ASSERT_EQ(amplitudes.size(), 2u);
    EXPECT_GT(amplitudes[1]["level"].get<double>(), amplitudes[0]["level"].get<double>());
}

// A real write failure: the file may not grow past a few kilobytes.
class FileSizeLimit {
public:
    // By default SIGXFSZ kills the process; once it is ignored, the write fails with EFBIG (27)
    // instead. Only the soft limit is lowered, since an unprivileged process could not raise the
    // hard one again. The limit covers every file the process writes, so the object's scope should
    // stay short.
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit{bytes, m_saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_saved); }

private:
    rlimit m_saved{};
};

TEST(SamplePipeline, WriteFailureIsReportedAndSkipsTheLevels) {
    Session session;
    // Declared after the session, so the old limit is back before the session and its writer are
    // destroyed.
    FileSizeLimit limit(4096);
    // 40000 samples are 80000 bytes, enough to force a real write inside the call; a small buffer
    // would stay in memory and no error would appear yet.
    const std::vector<float> buffer(40000, 0.5f);  // more than the writer buffers
    process_speech_samples(session.context, buffer);
    const std::string expected = "Failed to write the recording file: File too large (os error 27)";
    EXPECT_EQ(session.runtime_errors, std::vector<std::string>{expected});
    EXPECT_EQ(session.events.payloads("recording://error"), std::vector<shell::JsonValue>{expected});
    // The first buffer would normally emit, so a count of 0 shows that the failed write ended the
    // processing before the level event.
    EXPECT_EQ(session.events.count("recording://amplitude-changed"), 0u);
}

TEST(SamplePipeline, InputFormatsAreConvertedPerSessionKind) {
    struct Case {
        audio::SampleFormat format;
        SessionKind kind;
        std::vector<std::uint8_t> bytes;  // one mono sample, little-endian
        // Empty when the session kind does not take the format: the file then holds no samples.
        std::optional<std::int16_t> written;
    };
    const Case cases[] = {
        {audio::SampleFormat::I16, SessionKind::Recording, {0xff, 0x7f}, 32767},      // 32767/32767 = 1
        {audio::SampleFormat::I16, SessionKind::Dictation, {0x00, 0x80}, -32767},     // -32768/32767 < -1, clamped to -1
        {audio::SampleFormat::U16, SessionKind::Dictation, {0xff, 0xff}, 32767},      // 65535 -> 1
        {audio::SampleFormat::U16, SessionKind::Dictation, {0x00, 0x00}, -32767},     // 0 -> -1
        {audio::SampleFormat::U16, SessionKind::Recording, {0xff, 0xff}, std::nullopt},  // not for recordings
        {audio::SampleFormat::F32, SessionKind::Recording, {0x00, 0x00, 0x00, 0x3f}, 16384},  // 0.5
    };
    for (const auto& c : cases) {
        Session session;
        std::vector<std::byte> bytes(c.bytes.size());
        std::memcpy(bytes.data(), c.bytes.data(), bytes.size());
        input_data_callback(session.context, c.kind, {c.format, 1, bytes});
        // Finalising flushes the single sample out of the writer's buffer, so the file can be read
        // back.
        session.finalize();
        auto written = testing::read_wav_samples(session.path());
        if (c.written) {
            ASSERT_EQ(written.size(), 1u) << audio::format_name(c.format);
            EXPECT_EQ(written[0], *c.written) << audio::format_name(c.format);
        } else {
            EXPECT_TRUE(written.empty());
        }
    }
}

// Each error arrives twice with the same text, once through the errors callback and once as the
// interface's event. DeviceNotAvailable has a fixed sentence, while BackendSpecific appends the
// text given with it.
TEST(SamplePipeline, StreamErrorGoesToTheWorkerAndTheInterface) {
    Session session;
    input_stream_error_callback(session.context, {audio::StreamError::Kind::DeviceNotAvailable, {}});
    input_stream_error_callback(session.context, {audio::StreamError::Kind::BackendSpecific, "Connection terminated"});
    const std::vector<std::string> expected{
        "Audio input stream error: The requested device is no longer available. For example, it has been unplugged.",
        "Audio input stream error: A backend-specific error has occurred: Connection terminated"};
    EXPECT_EQ(session.runtime_errors, expected);
    EXPECT_EQ(session.events.payloads("recording://error"),
              (std::vector<shell::JsonValue>{expected[0], expected[1]}));
}

TEST(SystemAudio, RatesAndRing) {
    struct Case {
        double rate;
        std::uint32_t expected;
    };
    // Values that a plain cast to 32 bits would leave undefined get a defined result: negative
    // rates and NaN become 0, and 5e9 stops at the largest 32-bit value.
    const Case cases[] = {{48000.0, 48000},  {44100.5, 44100},    {0.0, 0},
                          {-5.0, 0},         {std::nan(""), 0},   {5e9, 4294967295u}};
    for (const auto& c : cases) EXPECT_EQ(sample_rate_u32(c.rate), c.expected) << c.rate;

    SampleRing ring(SYSTEM_AUDIO_RING_CAPACITY);
    std::vector<float> block(64000, 0.5f);
    std::size_t pushed = 0;
    // push returns how many samples it took. 256000 are offered, and the accepted total has to
    // equal the capacity: a full ring refuses new samples instead of overwriting those not yet
    // read.
    for (int i = 0; i < 4; ++i) pushed += ring.push(block.data(), block.size());
    EXPECT_EQ(pushed, SYSTEM_AUDIO_RING_CAPACITY);  // the fourth block is lost...
    EXPECT_EQ(ring.read_available(), SYSTEM_AUDIO_RING_CAPACITY);  // ...and the held ones stay
}

TEST(OutputWarmup, SilenceOfEachFormat) {
    struct Case {
        audio::SampleFormat format;
        std::vector<std::uint8_t> one_sample;  // little-endian
    };
    // Silence is the middle of the range: zero for signed and floating-point formats, half the
    // range for unsigned ones. For U16 that is 0x8000, stored as 0x00 then 0x80.
    const Case cases[] = {
        {audio::SampleFormat::I8, {0}},
        {audio::SampleFormat::I16, {0, 0}},
        {audio::SampleFormat::I32, {0, 0, 0, 0}},
        {audio::SampleFormat::I64, {0, 0, 0, 0, 0, 0, 0, 0}},
        {audio::SampleFormat::U8, {0x80}},
        {audio::SampleFormat::U16, {0x00, 0x80}},
        {audio::SampleFormat::U32, {0, 0, 0, 0x80}},
        {audio::SampleFormat::U64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {audio::SampleFormat::F32, {0, 0, 0, 0}},
        {audio::SampleFormat::F64, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Three samples, prefilled with a byte that appears in none of the silence patterns, so
        // any byte the callback leaves untouched fails the comparison.
        std::vector<std::byte> buffer(c.one_sample.size() * 3, std::byte{0x5a});
        WarmupState state;
        warmup_output_callback(state, buffer, c.format);
        // Filling is not the device pulling: the server asks for a first buffer at once.
        EXPECT_FALSE(state.callback_received);
        warmup_pulled(state);
        EXPECT_TRUE(state.callback_received);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            // The remainder picks the matching byte within a sample, so the multi-byte patterns
            // are checked for byte order in every sample.
            ASSERT_EQ(static_cast<std::uint8_t>(buffer[i]), c.one_sample[i % c.one_sample.size()])
                << audio::format_name(c.format) << " byte " << i;
        }
    }
}

}  // namespace
}  // namespace orvia::voice
