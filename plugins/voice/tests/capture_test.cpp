// Capture against a real PulseAudio server of the test's own: a tone into the test microphone
// or the speakers, the WAV file out, and what the interface is told on the way.

#include "platform/audio/tests/pulse_server.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/recording.hpp"
#include "plugins/voice/system_audio/linux.hpp"
#include "plugins/voice/tests/recorder.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <filesystem>
#include <thread>
#include <stop_token>

namespace orvia::voice {
namespace {

using audio::testing::PulseServer;
using namespace std::chrono_literals;

// Starts a server for each test, so devices added by one test are not there in the next. The
// callbacks built here point back into the fixture, so streams and threads that use them have to
// end before the test body does.
class RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use `server`
        // without checking it.
        auto started = PulseServer::start();
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(started.value());
        folder = std::filesystem::path(server->folder()) / "out";
        std::filesystem::create_directories(folder);
    }

    // A session writing `path` at `target_rate` from a stream of `config`.
    std::shared_ptr<CaptureContext> context_for(const audio::StreamConfig& config, std::uint32_t target_rate,
                                                const std::string& path) {
        auto context = std::make_shared<CaptureContext>();
        context->events = events.sink();
        context->channels = config.channels;
        context->input_rate = config.sample_rate;
        context->target_rate = target_rate;
        context->writer = std::make_shared<WavSlot>();
        context->writer->writer.emplace(WavWriter::create(path, target_rate).value());
        context->meter = std::make_shared<LevelMeter>();
        context->amplitude_event = &voice::events().speech_amplitude_changed;
        context->error_event = &voice::events().speech_error;
        // May run on a stream's thread while the test thread is waiting, hence the lock around the
        // list.
        context->errors = [this](std::string text) {
            std::lock_guard guard(errors_mutex);
            runtime_errors.push_back(std::move(text));
        };
        return context;
    }
    static void finalize(WavSlot& slot) {
        std::optional<WavWriter> writer;
        {
            // The writer is taken out under the slot's lock and finalised outside it. The slot is
            // empty afterwards, so a second call on the same slot fails the assertion.
            std::lock_guard guard(slot.mutex);
            writer.swap(slot.writer);
        }
        ASSERT_TRUE(writer && writer->finalize());
    }
    std::unique_ptr<audio::InputStream> open_microphone(std::shared_ptr<CaptureContext> context, SessionKind kind) {
        // EXPECT with an explicit return stands in for ASSERT here, because gtest's fatal
        // assertions need a function returning void. Callers check for the null pointer
        // themselves.
        auto mic = audio::default_input_device();
        EXPECT_TRUE(mic.has_value());
        if (!mic) return nullptr;
        // Both callbacks hold their own shared_ptr to the context, so it lives as long as the
        // stream does, even if the test lets go of it first.
        auto stream = audio::InputStream::open(
            mic->id, mic->config, {},
            {.data = [context, kind](const audio::SampleBuffer& buffer) { input_data_callback(*context, kind, buffer); },
             .error = [context](const audio::StreamError& error) { input_stream_error_callback(*context, error); }});
        EXPECT_TRUE(stream) << stream.error().message;
        if (!stream) return nullptr;
        EXPECT_TRUE(stream.value()->play());
        return std::move(stream.value());
    }

    std::unique_ptr<PulseServer> server;
    std::filesystem::path folder;
    testing::EventRecorder events;
    std::mutex errors_mutex;
    std::vector<std::string> runtime_errors;
};

// What soxi says of a file.
std::string soxi(const std::string& option, const std::string& path) {
    auto result = audio::testing::run_program({"soxi", option, path});
    EXPECT_EQ(result.status, 0);
    // The tool's output ends in a line break, which would spoil comparisons such as the one with
    // "1". The cast is needed because isspace is undefined for negative char values.
    while (!result.output.empty() && std::isspace(static_cast<unsigned char>(result.output.back()))) {
        result.output.pop_back();
    }
    return result.output;
}

TEST_F(RealServer, MicrophoneToneIsWrittenAtTheSessionRate) {
    struct Case {
        SessionKind kind;
        const char* mic;  // the test microphone's own format
        std::uint32_t mic_rate;
        std::uint32_t target_rate;
    };
    // The cases cover stereo at an unchanged rate, stereo resampled from 44100 to 16000, and
    // 16-bit mono input at an unchanged rate.
    const Case cases[] = {
        {SessionKind::Recording, "format=float32le channels=2", 44100, 44100},
        {SessionKind::Dictation, "format=float32le channels=2", 44100, 16000},
        {SessionKind::Recording, "format=s16le channels=1", 48000, 48000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mic) + " to " + std::to_string(c.target_rate));
        auto mic_module = server->add_microphone("testmic" + std::to_string(n), c.mic_rate, c.mic);
        ASSERT_TRUE(mic_module) << mic_module.error().message;
        ASSERT_TRUE(server->play_tone("testmic" + std::to_string(n) + "-feed", 440, 0.5, c.mic_rate));
        // `n` goes up here, after the microphone and its feed were named with the old value: the
        // first case uses testmic0, testmic0-feed and tone-0.wav.
        const std::string path = (folder / ("tone-" + std::to_string(n++) + ".wav")).string();
        auto mic = audio::default_input_device();
        ASSERT_TRUE(mic.has_value());
        auto context = context_for(mic->config, c.target_rate, path);
        const char* amplitude = "speech://amplitude-changed";
        // The recorder keeps the events of earlier cases, so the wait below counts from this
        // number. Waiting for a bare 24 would be met at once from the second case on.
        const std::size_t before = events.count(amplitude);
        auto stream = open_microphone(context, c.kind);
        ASSERT_TRUE(stream);
        // About 1.2 s of audio: 24 amplitude events at one per 50 ms.
        ASSERT_TRUE(events.wait_for(amplitude, before + 24, 10s));
        // The stream goes first, so no callback is still writing when the writer is taken out of
        // its slot.
        stream.reset();
        finalize(*context->writer);

        EXPECT_EQ(soxi("-r", path), std::to_string(c.target_rate));
        EXPECT_EQ(soxi("-c", path), "1");
        EXPECT_EQ(soxi("-b", path), "16");
        auto samples = testing::as_floats(testing::read_wav_samples(path));
        // Compares the length that soxi reports with the number of samples the test's own reader
        // found.
        EXPECT_EQ(std::stoul(soxi("-s", path)), samples.size());
        // Guards the iterator arithmetic below, which needs half a second of samples: 8000 at
        // 16000 Hz, where about 1.2 s of audio gives some 19200. Using the end of the file keeps
        // any silence from the start-up out of the measurements.
        ASSERT_GT(samples.size(), c.target_rate / 2);
        std::vector<float> tail(samples.end() - c.target_rate / 2, samples.end());
        // Each buffer is resampled on its own and its length rounded on its own, which may
        // stretch or squeeze a resampled tone by a fraction of a sample per buffer.
        const double tolerance = c.target_rate == c.mic_rate ? 2 : 5;
        EXPECT_NEAR(audio::testing::tone_frequency(tail, c.target_rate), 440, tolerance);
        // A sine of amplitude 0.5 has a root mean square of 0.5 / 1.414, about 0.354, so 0.334 to
        // 0.374 passes. Adding two equal channels instead of averaging them would give about 0.71.
        EXPECT_NEAR(audio::testing::root_mean_square(tail), 0.5 / std::sqrt(2.0), 0.02);
        auto levels = events.payloads(amplitude);
        EXPECT_GT(levels.back()["level"].get<double>(), 0.1);
        // Removed before the next round, so that the default input looked up there is the new
        // case's microphone and not this one.
        ASSERT_TRUE(server->unload_module(*mic_module));
    }
    std::lock_guard guard(errors_mutex);
    EXPECT_TRUE(runtime_errors.empty());
}

TEST_F(RealServer, UnpluggedMicrophoneEndsWithTheDeviceError) {
    auto mic_module = server->add_microphone("testmic", 44100, "format=float32le channels=1");
    ASSERT_TRUE(mic_module);
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    auto mic = audio::default_input_device();
    ASSERT_TRUE(mic.has_value());
    auto context = context_for(mic->config, 16000, (folder / "unplugged.wav").string());
    auto stream = open_microphone(context, SessionKind::Dictation);
    ASSERT_TRUE(stream);
    // Two amplitude events prove that audio is flowing, so the unload below hits a running stream
    // and not one still starting.
    ASSERT_TRUE(events.wait_for("speech://amplitude-changed", 2, 10s));
    ASSERT_TRUE(server->unload_module(*mic_module));
    ASSERT_TRUE(events.wait_for("speech://error", 1, 10s));
    const std::string expected =
        "Audio input stream error: The requested device is no longer available. For example, it has been unplugged.";
    // Whole lists are compared, here and below, so a loss reported twice would fail as well. The
    // interface and the session's error callback must get the same text.
    EXPECT_EQ(events.payloads("speech://error"), std::vector<shell::JsonValue>{expected});
    std::lock_guard guard(errors_mutex);
    EXPECT_EQ(runtime_errors, std::vector<std::string>{expected});
}

TEST_F(RealServer, NoMicrophoneAtAll) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    // Only the speakers' monitor is a source; it does not count as a microphone.
    EXPECT_FALSE(audio::default_input_device().has_value());
}

// A watcher of the server's stream lists while a call runs.
struct ListWatcher {
    std::atomic<bool> done{false};
    std::atomic<bool> seen{false};
    std::thread thread;

    // `server` is captured by reference and has to outlive the watcher, while `kind` and `name`
    // are copied. The thread starts in the constructor body, when both flags are already
    // initialised.
    ListWatcher(PulseServer& server, std::string kind, std::string name) {
        thread = std::thread([this, &server, kind, name] {
            while (!done && !seen) {
                auto list = server.pactl({"list", kind});
                if (list && list->find(name) != std::string::npos) seen = true;
            }
        });
    }
    ~ListWatcher() {
        // Set before the join: if the name never shows up, this flag is what ends the loop, and
        // the join would otherwise wait forever.
        done = true;
        thread.join();
    }
};

TEST_F(RealServer, SystemAudioStartsAfterTheWarmupAndCapturesTheSpeakers) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    ASSERT_TRUE(server->keep_running("speakers.monitor"));
    ASSERT_TRUE(server->play_tone("speakers", 440, 0.5, 48000));
    std::unique_ptr<SystemAudioStream> stream;
    const auto start = std::chrono::steady_clock::now();
    {
        // Watching has to begin before the call, because the warm-up stream is already gone when
        // it returns. The closing brace joins the watcher's thread.
        ListWatcher warmup(*server, "sink-inputs", "orvia-output-warmup");
        // A null sink's monitor can be slow to deliver on a loaded machine; the 1.5 s limit
        // itself is checked with a silent monitor below.
        WarmupTimings timings;
        timings.first_samples = 10s;
        auto started = start_system_audio_with_warmup("system-only", timings);
        ASSERT_TRUE(started) << started.error().message;
        stream = std::move(started.value());
        EXPECT_TRUE(warmup.seen.load());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 180ms);
    EXPECT_EQ(sample_rate_u32(stream->sample_rate()), 48000u);
    // The warm-up is gone once the call returned; the monitor stream stays while it lives.
    EXPECT_TRUE(server->wait_for_list("sink-inputs", &PulseServer::lacks, "orvia-output-warmup"));
    EXPECT_TRUE(server->wait_for_list("source-outputs", &PulseServer::contains, SYSTEM_AUDIO_STREAM_NAME));

    // A system-audio-only recording: the poll thread writes the monitor's samples at its rate.
    const std::string path = (folder / "system.wav").string();
    SystemAudioPollContext poll;
    std::stop_source stop;
    poll.stop = stop.get_token();
    // The stream now belongs to the poll context, which is moved into the thread below. That is
    // why the stream is expected to leave the server's list once the loop has ended.
    poll.stream = std::move(stream);
    poll.writer = std::make_shared<WavSlot>();
    poll.writer->writer.emplace(WavWriter::create(path, 48000).value());
    poll.meter = std::make_shared<LevelMeter>();
    poll.events = events.sink();
    poll.errors = [this](std::string text) {
        std::lock_guard guard(errors_mutex);
        runtime_errors.push_back(std::move(text));
    };
    // A second reference to the slot, taken before `poll` is moved away, because the file is
    // finalised after the thread has ended.
    auto writer = poll.writer;
    std::thread thread(system_audio_poll_loop, std::move(poll));
    EXPECT_TRUE(events.wait_for("recording://amplitude-changed", 20, 10s));
    // Stop, join, then finalise: with the thread joined, nothing can write to the slot while its
    // writer is taken out.
    stop.request_stop();
    thread.join();
    EXPECT_TRUE(server->wait_for_list("source-outputs", &PulseServer::lacks, SYSTEM_AUDIO_STREAM_NAME));
    finalize(*writer);
    auto samples = testing::as_floats(testing::read_wav_samples(path));
    ASSERT_GT(samples.size(), 24000u);
    std::vector<float> tail(samples.end() - 24000, samples.end());
    EXPECT_NEAR(audio::testing::tone_frequency(tail, 48000), 440, 2);
    EXPECT_NEAR(audio::testing::root_mean_square(tail), 0.5 / std::sqrt(2.0), 0.02);
    std::lock_guard guard(errors_mutex);
    EXPECT_TRUE(runtime_errors.empty());
}

TEST_F(RealServer, SystemAudioFailuresLeaveNothingRunning) {
    // No sink has been added yet, so both entry points must fail, each with its own text. The
    // check on the capture's message is a starts-with test: rfind from position 0 can match
    // nowhere else.
    auto none = start_system_audio_with_warmup("mixed");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No default audio output device was found");
    auto capture = SystemAudioCapture::create();
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().message.rfind("Failed to get default output device: ", 0), 0u);

    // A monitor that never delivers: the sink is suspended by the server, so nothing reaches
    // the tap and the start gives up after its limit.
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    ASSERT_TRUE(server->pactl({"suspend-sink", "speakers", "1"}));
    WarmupTimings timings;
    // A short limit keeps the test quick, and the same number has to come back in the error text
    // below.
    timings.first_samples = 300ms;
    auto silent = start_system_audio_with_warmup("mixed", timings);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "System audio tap did not receive samples within 300 ms");
    EXPECT_TRUE(server->wait_for_list("source-outputs", &PulseServer::lacks, SYSTEM_AUDIO_STREAM_NAME));
    EXPECT_TRUE(server->wait_for_list("sink-inputs", &PulseServer::lacks, "orvia-output-warmup"));
}

TEST_F(RealServer, PollThreadEndsOnAWriteFailure) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    ASSERT_TRUE(server->keep_running("speakers.monitor"));
    ASSERT_TRUE(server->play_tone("speakers", 440, 0.5, 48000));
    auto capture = SystemAudioCapture::create();
    ASSERT_TRUE(capture) << capture.error().message;
    auto stream = SystemAudioCapture::stream(std::move(capture.value()));
    ASSERT_TRUE(stream) << stream.error().message;
    // Makes sure the monitor is delivering before the poll thread starts, since without samples
    // there would be no write to fail. The samples popped here are discarded.
    ASSERT_TRUE(stream.value()->wait_for_first_samples(5s));

    SystemAudioPollContext poll;
    std::stop_source stop;
    poll.stop = stop.get_token();
    poll.stream = std::move(stream.value());
    poll.writer = std::make_shared<WavSlot>();
    poll.writer->writer.emplace(WavWriter::create((folder / "poll.wav").string(), 48000).value());
    poll.meter = std::make_shared<LevelMeter>();
    poll.events = events.sink();
    poll.errors = [this](std::string text) {
        std::lock_guard guard(errors_mutex);
        runtime_errors.push_back(std::move(text));
    };
    // Past 64 KiB of samples the writer flushes; a tiny file-size limit makes that fail.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered; the hard one keeps its value, so the old limit can be
    // restored without privileges. The limit holds for the whole process, and it is set after the
    // WAV file has been created.
    rlimit limit{4096, saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::mutex ended_mutex;
    std::condition_variable ended_changed;
    bool ended = false;
    // The lambda uses the test's locals by reference, so the join below must happen on every path.
    // No ASSERT may stand between here and the restored limit: an early return would destroy a
    // joinable thread, which terminates the program, and leave the limit in force.
    std::thread thread([&, poll = std::move(poll)]() mutable {
        system_audio_poll_loop(std::move(poll));
        std::lock_guard guard(ended_mutex);
        ended = true;
        ended_changed.notify_all();
    });
    // The thread ends by itself, without the stop flag; past the deadline it is stopped so the
    // test can fail instead of hanging.
    bool by_itself;
    {
        std::unique_lock guard(ended_mutex);
        // The predicate covers a thread that ended before the wait began, when its notification
        // would have gone unheard.
        by_itself = ended_changed.wait_for(guard, 20s, [&] { return ended; });
    }
    if (!by_itself) stop.request_stop();
    thread.join();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(by_itself) << "the poll thread went on after its write failed";
    {
        std::lock_guard guard(errors_mutex);
        EXPECT_EQ(runtime_errors, std::vector<std::string>{"Failed to write system audio"});
    }
    // Its stream went with it.
    EXPECT_TRUE(server->wait_for_list("source-outputs", &PulseServer::lacks, SYSTEM_AUDIO_STREAM_NAME));
}

// The stop ends the poll thread's wait between two passes at once, not after it.
TEST_F(RealServer, AStopWakesThePollThreadAtOnce) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    ASSERT_TRUE(server->keep_running("speakers.monitor"));
    auto capture = SystemAudioCapture::create();
    ASSERT_TRUE(capture) << capture.error().message;
    auto stream = SystemAudioCapture::stream(std::move(capture.value()));
    ASSERT_TRUE(stream) << stream.error().message;

    SystemAudioPollContext poll;
    poll.stream = std::move(stream.value());
    poll.writer = std::make_shared<WavSlot>();
    poll.writer->writer.emplace(WavWriter::create((folder / "poll.wav").string(), 48000).value());
    poll.meter = std::make_shared<LevelMeter>();
    poll.events = events.sink();
    // Far longer than the 10 s allowed at the end, so a loop that slept out its interval would
    // fail the test, while a slow machine still has room.
    poll.interval = 60s;
    // std::jthread passes its own stop token as the first argument, so the token is put into the
    // context inside the thread. request_stop below then reaches the loop through it.
    std::jthread thread([poll = std::move(poll)](std::stop_token stop) mutable {
        poll.stop = std::move(stop);
        system_audio_poll_loop(std::move(poll));
    });
    std::this_thread::sleep_for(200ms);  // into its first wait
    const auto stopped = std::chrono::steady_clock::now();
    thread.request_stop();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
}

}  // namespace
}  // namespace orvia::voice
