// The audio layer against a real PulseAudio server of the test's own.

#include "platform/audio/audio.hpp"
#include "platform/audio/tests/pulse_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvia::audio {
namespace {

using testing::PulseServer;
using namespace std::chrono_literals;

// What a stream delivered, shared with its callbacks.
struct Capture {
    // Guards the fields below, which the callbacks write while the test waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::vector<std::string> errors;
    std::size_t bad_buffers = 0;

    // The callbacks hold `this`, so the Capture has to outlive the stream. The tests declare it
    // before the stream, and locals are destroyed in reverse order.
    InputCallbacks callbacks(std::uint16_t channels) {
        return {
            .data =
                [this, channels](const SampleBuffer& buffer) {
                    std::lock_guard guard(mutex);
                    // A frame is 4 bytes per channel, so stereo sizes must be multiples of 8.
                    // Mismatches are counted here and judged by the test afterwards.
                    if (buffer.format != SampleFormat::F32 || buffer.channels != channels ||
                        buffer.bytes.size() % (4u * channels) != 0) {
                        ++bad_buffers;
                    }
                    auto values = buffer.samples<float>();
                    // Keeps the first channel only, so `samples` counts frames: 44100 entries are
                    // one second at 44100 Hz, in mono and stereo alike.
                    for (std::size_t i = 0; i < values.size(); i += channels) samples.push_back(values[i]);
                    changed.notify_all();
                },
            .error =
                [this](const StreamError& error) {
                    std::lock_guard guard(mutex);
                    errors.push_back(error.text());
                    changed.notify_all();
                },
        };
    }
    bool wait_for_samples(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock guard(mutex);
        // The predicate is checked before sleeping as well, so samples that came before the call
        // count. False means the timeout passed first.
        return changed.wait_for(guard, timeout, [&] { return samples.size() >= count; });
    }
    bool wait_for_error(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, timeout, [&] { return !errors.empty(); });
    }
    // A copy made under the lock, because a running stream goes on appending and would invalidate
    // iterators into the original.
    std::vector<float> copy() {
        std::lock_guard guard(mutex);
        return samples;
    }
};

// GoogleTest builds a new fixture for each test, so each has a server of its own. A test's locals,
// streams included, are gone before the fixture destroys the server.
class PulseAudioLayer : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = PulseServer::start();
        // A fatal failure here keeps the test body from running, so the tests can use `server`
        // without checking it. The message carries the server's log when the server did not come
        // up.
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(started.value());
    }
    std::unique_ptr<PulseServer> server;
};

TEST_F(PulseAudioLayer, OnlyMonitorsMeansNoMicrophoneAndTheSinkIsTheOutput) {
    // A null sink brings a monitor source with it, so there is a source to find; the test demands
    // that it is not passed off as a microphone.
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    EXPECT_FALSE(default_input_device().has_value());
    auto output = default_output_device();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->id, "speakers");
    EXPECT_EQ(output->monitor_source, "speakers.monitor");
    EXPECT_EQ(output->config.sample_rate, 48000u);
}

// The server converts for every client: a source's default configuration is F32 at its own
// rate and channels, whatever its native format.
TEST_F(PulseAudioLayer, MicrophoneReportsF32AtItsOwnRateAndChannels) {
    struct Case {
        const char* extra;
        std::uint32_t rate;
        StreamConfig expected;
    };
    // `expected` lists channels, rate and format. The first two follow the source, while the
    // format stays F32 even for the u8 and s16le sources.
    const Case cases[] = {
        {"format=float32le channels=2", 44100, {2, 44100, SampleFormat::F32}},
        {"format=s16le channels=1", 16000, {1, 16000, SampleFormat::F32}},
        {"format=s32le channels=1", 96000, {1, 96000, SampleFormat::F32}},
        {"format=s24le channels=1", 48000, {1, 48000, SampleFormat::F32}},
        {"format=u8 channels=2", 8000, {2, 8000, SampleFormat::F32}},
    };
    for (const auto& c : cases) {
        auto index = server->add_microphone("testmic", c.rate, c.extra);
        ASSERT_TRUE(index) << index.error().message;
        auto mic = default_input_device();
        ASSERT_TRUE(mic.has_value()) << c.extra;
        EXPECT_EQ(mic->id, "testmic");
        EXPECT_EQ(mic->config, c.expected) << c.extra;
        // Frees the name "testmic" for the next pass.
        ASSERT_TRUE(server->unload_module(*index));
    }
}

TEST_F(PulseAudioLayer, ToneInIsTheToneOut) {
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=float32le channels=2"));
    // Goes into the sink add_microphone made, so the tone comes back from testmic. The level check
    // below relies on the mono tone reaching the first channel at full strength.
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    Capture capture;
    auto stream = InputStream::open(mic->id, mic->config, {}, capture.callbacks(2));
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(stream.value()->play());
    // One second of frames, which also makes sure that the half second taken from the end exists.
    ASSERT_TRUE(capture.wait_for_samples(44100));
    auto samples = capture.copy();
    // Skip the start, where the player may still be starting.
    std::vector<float> tail(samples.end() - 22050, samples.end());
    // Half a second holds about 220 periods. Taking interleaved stereo for mono would show up here
    // as 220 Hz, since every sample would appear twice.
    EXPECT_NEAR(testing::tone_frequency(tail, 44100), 440, 2);
    // A sine's root mean square is its peak divided by the square root of two: 0.5 gives about
    // 0.354.
    EXPECT_NEAR(testing::root_mean_square(tail), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_EQ(capture.bad_buffers, 0u);
}

TEST_F(PulseAudioLayer, WaitingForDataEndsWithTheFirstSamples) {
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=float32le channels=1"));
    auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    Capture capture;
    auto stream = InputStream::open(mic->id, mic->config, {}, capture.callbacks(1));
    ASSERT_TRUE(stream) << stream.error().message;
    // Paused, nothing comes.
    EXPECT_FALSE(stream.value()->wait_for_data(300ms));
    EXPECT_FALSE(stream.value()->first_data_time().has_value());
    // Taken before play(), so it is a lower bound for the arrival of the first samples.
    const auto played = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream.value()->play());
    ASSERT_TRUE(stream.value()->wait_for_data(10s));
    // When the first samples came: after play(), by now.
    auto first = stream.value()->first_data_time();
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, played);
    EXPECT_LE(*first, std::chrono::steady_clock::now());
    // The stream is still running, hence the lock. The guard is declared after the stream and so
    // released before the stream is destroyed, which lets a callback waiting for the mutex finish.
    std::lock_guard guard(capture.mutex);
    EXPECT_FALSE(capture.samples.empty());
}

TEST_F(PulseAudioLayer, UnpluggedMicrophoneIsReportedOnce) {
    auto index = server->add_microphone("testmic", 44100, "format=float32le channels=1");
    ASSERT_TRUE(index);
    auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    Capture capture;
    auto stream = InputStream::open(mic->id, mic->config, {}, capture.callbacks(1));
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(stream.value()->play());
    // 441 frames are 10 ms: the stream is known to deliver before its microphone is taken away.
    ASSERT_TRUE(capture.wait_for_samples(441));
    // The index is the remap module's, so the source vanishes under the open stream while the
    // server keeps running.
    ASSERT_TRUE(server->unload_module(*index));
    ASSERT_TRUE(capture.wait_for_error());
    std::lock_guard guard(capture.mutex);
    // Compares the whole list, so a second error that has arrived by now fails the test as well as
    // a wrong text.
    EXPECT_EQ(capture.errors, std::vector<std::string>{std::string(DEVICE_NOT_AVAILABLE_TEXT)});
}

TEST_F(PulseAudioLayer, OpeningAMissingDeviceFailsWithTheDeviceText) {
    Capture capture;
    auto stream = InputStream::open("no-such-source", {1, 48000, SampleFormat::F32}, {}, capture.callbacks(1));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, DEVICE_NOT_AVAILABLE_TEXT);
    // No source "x" exists either, so the expected text shows that the unsupported format is
    // reported ahead of the missing device.
    auto unsupported = InputStream::open("x", {1, 48000, SampleFormat::U16}, {}, capture.callbacks(1));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().message, STREAM_TYPE_NOT_SUPPORTED_TEXT);
}

TEST_F(PulseAudioLayer, PlaybackStreamIsListedWhileItLivesAndFillsWholeFrames) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true, "format=u8 channels=2"));
    auto output = default_output_device();
    ASSERT_TRUE(output.has_value());
    // Unlike a microphone, which reports F32, an output is expected to report the sink's native
    // format.
    EXPECT_EQ(output->config.format, SampleFormat::U8);
    // The fill callback uses these by reference, so they are declared before the stream and
    // outlive it.
    std::mutex mutex;
    std::condition_variable filled;
    std::size_t calls = 0, odd = 0;
    StreamOptions options;
    // pactl's long listing shows stream names; both waits below search for this text.
    options.name = "orvia-layer-playback";
    auto stream = OutputStream::open(output->id, output->config, options,
                                     {.fill =
                                          [&](std::span<std::byte> buffer, SampleFormat format) {
                                              std::lock_guard guard(mutex);
                                              // A frame is two channels of one byte, so an odd
                                              // size would cut a frame in half.
                                              if (format != SampleFormat::U8 || buffer.size() % 2 != 0) ++odd;
                                              // 128 is the middle of the unsigned 8-bit range and
                                              // thus silence; 0 would be the lowest peak.
                                              for (auto& b : buffer) b = std::byte{128};
                                              ++calls;
                                              filled.notify_all();
                                          },
                                      .error = {}});
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(stream.value()->play());
    {
        // The scope releases the mutex before the waits on pactl, so the fill callback is not
        // blocked meanwhile.
        std::unique_lock guard(mutex);
        ASSERT_TRUE(filled.wait_for(guard, 10s, [&] { return calls > 0; }));
        EXPECT_EQ(odd, 0u);
    }
    EXPECT_TRUE(server->wait_for_list("sink-inputs", &PulseServer::contains, "orvia-layer-playback"));
    stream.value().reset();
    // Polls, because the server may drop the stream from its list a moment after the object is
    // gone.
    EXPECT_TRUE(server->wait_for_list("sink-inputs", &PulseServer::lacks, "orvia-layer-playback"));
}

// The server asks a new playback stream for a first buffer at once, before anything plays:
// only the device's requests after play() count as pulls.
TEST_F(PulseAudioLayer, APlaybackStreamIsPulledOnlyOnceItPlays) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    ASSERT_TRUE(server->keep_running("speakers.monitor"));
    auto output = default_output_device();
    ASSERT_TRUE(output.has_value());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t fills = 0, pulls = 0;
    auto stream = OutputStream::open(output->id, output->config, {},
                                     {.fill =
                                          [&](std::span<std::byte> buffer, SampleFormat) {
                                              // Zero bytes are silence in signed and float
                                              // formats. The buffer is filled outside the lock,
                                              // since only the counters are shared with the test.
                                              std::fill(buffer.begin(), buffer.end(), std::byte{0});
                                              std::lock_guard guard(mutex);
                                              ++fills;
                                              changed.notify_all();
                                          },
                                      .error = {},
                                      .pulled =
                                          [&] {
                                              std::lock_guard guard(mutex);
                                              ++pulls;
                                              changed.notify_all();
                                          }});
    ASSERT_TRUE(stream) << stream.error().message;
    {
        std::unique_lock guard(mutex);
        // The first buffer, asked for while the stream is still paused.
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return fills > 0; }));
        EXPECT_EQ(pulls, 0u);
    }
    ASSERT_TRUE(stream.value()->play());
    // Held to the end of the test, but wait_for lets go of it while sleeping, so the callbacks can
    // go on counting.
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return pulls > 0; }));
    // Once per stream.
    const std::size_t seen = fills;
    // At least three more fills: with `seen` at 2, it waits for 5. A callback made for each
    // request would have raised `pulls` beyond 1 by then.
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return fills > seen + 2; }));
    EXPECT_EQ(pulls, 1u);
}

TEST_F(PulseAudioLayer, ServerGoneIsABackendError) {
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=float32le channels=1"));
    auto mic = default_input_device();
    ASSERT_TRUE(mic.has_value());
    Capture capture;
    auto stream = InputStream::open(mic->id, mic->config, {}, capture.callbacks(1));
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(stream.value()->play());
    // Ends the server from within, while the fixture still owns the process: its pid stays
    // reserved until the destructor's waitpid.
    ASSERT_TRUE(server->pactl({"exit"}));
    ASSERT_TRUE(capture.wait_for_error());
    std::lock_guard guard(capture.mutex);
    ASSERT_EQ(capture.errors.size(), 1u);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the detail
    // after the prefix is left open.
    EXPECT_EQ(capture.errors[0].rfind("A backend-specific error has occurred: ", 0), 0u) << capture.errors[0];
}

}  // namespace
}  // namespace orvia::audio
