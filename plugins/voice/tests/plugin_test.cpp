// The voice plugin end to end through its commands, as the interface calls them: a real sound
// server of the test's own (tones into a test microphone and the speakers), the loopback
// transcription stand-in, WAV files checked with sox's soxi and by their samples, and every
// event in the order the interface receives it.

#include "context/commands.hpp"
#include "platform/audio/tests/pulse_server.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/tests/runtime_owner.hpp"
#include "plugins/misc/tests/small_disk.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/lib.hpp"
#include "plugins/voice/recording.hpp"
#include "plugins/voice/tests/recorder.hpp"
#include "plugins/voice/tests/stand_in.hpp"
#include "plugins/windows/tests/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>

namespace orvia::voice {
namespace {

namespace fs = std::filesystem;
using audio::testing::PulseServer;
using namespace std::chrono_literals;
using Json = shell::JsonValue;

constexpr std::array<const char*, 7> EVENTS{
    "recording://state-changed", "recording://amplitude-changed", "recording://warning", "recording://error",
    "speech://state-changed",    "speech://amplitude-changed",    "speech://error"};

// Every voice event in arrival order, from whichever thread emitted it.
class Events {
public:
    void record(std::string name, Json payload) {
        std::lock_guard guard(m_mutex);
        m_all.emplace_back(std::move(name), std::move(payload));
        m_changed.notify_all();
    }
    std::size_t count(std::string_view name) {
        std::lock_guard guard(m_mutex);
        return static_cast<std::size_t>(std::count_if(m_all.begin(), m_all.end(), [&](auto& e) { return e.first == name; }));
    }
    bool wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(m_all.begin(), m_all.end(),
                                                          [&](auto& e) { return e.first == name; })) >= n;
        });
    }
    // The events other than amplitudes, as "name payload" lines.
    std::vector<std::string> story() {
        std::lock_guard guard(m_mutex);
        std::vector<std::string> lines;
        for (const auto& [name, payload] : m_all) {
            if (name.find("amplitude") != std::string::npos) {
                const bool zero = payload["level"] == 0 && payload["rms"] == 0 && payload["peak"] == 0;
                if (zero) lines.push_back(name + " zeros");
                continue;
            }
            lines.push_back(name + " " + payload.dump());
        }
        return lines;
    }
    // The story without level updates: silent audio sends zeros every 50 ms, which cannot be told
    // from a worker's closing zeros by their payload.
    std::vector<std::string> story_without_levels() {
        std::vector<std::string> lines = story();
        std::erase_if(lines, [](const std::string& line) { return line.find("amplitude") != std::string::npos; });
        return lines;
    }
    // The closing of a session: its zeros right before its last "idle".
    bool closed_with_zeros(const std::string& side) {
        std::lock_guard guard(m_mutex);
        for (auto it = m_all.rbegin(); it != m_all.rend(); ++it) {
            if (it->first != side + "://state-changed" || it->second["status"] != "idle") continue;
            auto before = std::next(it);
            return before != m_all.rend() && before->first == side + "://amplitude-changed" &&
                   before->second["level"] == 0 && before->second["rms"] == 0 && before->second["peak"] == 0;
        }
        return false;
    }
    std::vector<Json> payloads(std::string_view name) {
        std::lock_guard guard(m_mutex);
        std::vector<Json> out;
        for (const auto& [event, payload] : m_all)
            if (event == name) out.push_back(payload);
        return out;
    }
    void clear() {
        std::lock_guard guard(m_mutex);
        m_all.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, Json>> m_all;
};

std::string soxi(const std::string& option, const std::string& path) {
    auto result = audio::testing::run_program({"soxi", option, path});
    EXPECT_EQ(result.status, 0) << "soxi " << option << " " << path;
    while (!result.output.empty() && std::isspace(static_cast<unsigned char>(result.output.back())))
        result.output.pop_back();
    return result.output;
}

// The strength of one frequency in the samples (Goertzel), as an amplitude.
double tone_level(const std::vector<float>& samples, double frequency, double rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

std::string stem_at(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// Whether a thread of this process has the name `name` now.
bool has_thread(std::string_view name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

class VoicePlugin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto runtime = shell::testing::own_async_runtime(shell::RuntimeOptions{4, 64, std::chrono::milliseconds(200)});
        ASSERT_TRUE(runtime) << runtime.error().message;
    }

    void SetUp() override {
        auto started = PulseServer::start();
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(started.value());
        folder = fs::path(server->folder()) / "recordings";
        settings = default_settings();
        // The shortest warm-up the start allows; a null sink's monitor may still be slow.
        settings.warmup.first_samples = 10s;
    }
    void TearDown() override {
        driver.reset();
        app.reset();
    }

    void build() {
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        std::vector<std::string> granted;
        for (const auto& name : command_set().names()) granted.push_back(shell::command_key(PLUGIN_NAME, name));
        context.capability_check = shell::allow_local_commands(granted);
        shell::Builder builder;
        builder.plugin(init(settings));
        auto built = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(built).value());
        driver.emplace(*app);
        driver->start();
        for (const char* name : EVENTS) {
            auto listening = app->handle().listen(name, [this](const shell::Event& event) {
                events.record(event.name, event.payload);
            });
            ASSERT_TRUE(listening);
        }
    }

    shell::CommandReply call(std::string_view command, nlohmann::json args = nlohmann::json::object(),
                             std::chrono::milliseconds timeout = 30s) {
        shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
        auto pending = driver->start_invoke(caller, shell::command_key(PLUGIN_NAME, command), std::move(args));
        if (!driver->pump_until([&] { return pending->ready(); }, timeout))
            return fail("no reply to " + std::string(command));
        return *pending->get();
    }
    nlohmann::json recording_args(bool mic, bool system) const {
        return {{"outputDir", folder.string()}, {"captureMic", mic}, {"captureSystem", system}};
    }
    nlohmann::json dictation_args(const std::string& url, nlohmann::json extra = nlohmann::json::object()) const {
        nlohmann::json config{{"apiUrl", url}, {"sampleRate", "16000"}, {"language", "en"}};
        config.update(extra);
        return {{"outputDir", folder.string()}, {"config", config}};
    }
    // Pumps while `seconds` of level updates arrive (one per 50 ms).
    void record_for(std::string_view amplitude_event, double seconds) {
        const std::size_t before = events.count(amplitude_event);
        const auto wanted = before + static_cast<std::size_t>(seconds * 20);
        ASSERT_TRUE(driver->pump_until([&] { return events.count(amplitude_event) >= wanted; }, 30s));
    }
    void add_speakers() {
        ASSERT_TRUE(server->add_sink("speakers", 48000, true));
        ASSERT_TRUE(server->keep_running("speakers.monitor"));
    }

    std::unique_ptr<PulseServer> server;
    fs::path folder;
    VoiceSettings settings;
    std::optional<shell::App> app;
    std::optional<shell::TestDriver> driver;
    Events events;
};

TEST_F(VoicePlugin, RecordsTwoSecondsFromEachSource) {
    struct Case {
        const char* name;
        bool mic, system;
        std::uint32_t rate;                  // of the file
        std::vector<double> present, absent;  // tones in the file, and not
    };
    const Case cases[] = {
        {"microphone", true, false, 44100, {440}, {1000}},
        {"system audio", false, true, 48000, {1000}, {440}},
        {"both", true, true, 44100, {440, 1000}, {700}},
    };
    add_speakers();
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=float32le channels=2"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    ASSERT_TRUE(server->play_tone("speakers", 1000, 0.5, 48000));
    build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        auto started = call("start_recording", recording_args(c.mic, c.system));
        ASSERT_TRUE(started) << started.error().message;
        const std::string path = (*started)["path"];
        EXPECT_EQ(fs::path(path).parent_path(), folder);
        EXPECT_EQ((*started)["fileName"], fs::path(path).filename().string());
        auto status = call("get_recording_status");
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["status"], "recording");
        EXPECT_EQ((*status)["activeFilePath"], path);

        record_for("recording://amplitude-changed", 2.0);
        auto stopped = call("stop_recording");
        ASSERT_TRUE(stopped) << stopped.error().message;
        const Json& file = *stopped;
        EXPECT_EQ(file["mimeType"], "audio/wav");
        EXPECT_EQ(file["path"], path);
        EXPECT_EQ(file["fileSize"].get<std::uint64_t>(), fs::file_size(path));
        const auto duration = file["durationMs"].get<std::uint64_t>();
        EXPECT_GE(duration, 1900u);
        EXPECT_LE(duration, 4000u);

        EXPECT_EQ(soxi("-r", path), std::to_string(c.rate));
        EXPECT_EQ(soxi("-c", path), "1");
        EXPECT_EQ(soxi("-b", path), "16");
        auto samples = testing::as_floats(testing::read_wav_samples(path));
        EXPECT_EQ(std::stoul(soxi("-s", path)), samples.size());
        // The file holds no more audio than the recording lasted (mixing once ran ahead of the
        // clock), and at least most of the two seconds asked for.
        EXPECT_LE(static_cast<double>(samples.size()) / c.rate * 1000, static_cast<double>(duration) + 400);
        EXPECT_GE(static_cast<double>(samples.size()) / c.rate * 1000, 1500.0);
        ASSERT_GT(samples.size(), c.rate);
        std::vector<float> tail(samples.end() - c.rate, samples.end());
        // Each tone at 0.5, halved where the two sources are mixed.
        const double expected = c.present.size() == 2 ? 0.25 : 0.5;
        for (double f : c.present) EXPECT_NEAR(tone_level(tail, f, c.rate), expected, 0.1) << f << " Hz";
        for (double f : c.absent) EXPECT_LT(tone_level(tail, f, c.rate), 0.02) << f << " Hz";

        const std::vector<std::string> story = events.story();
        const std::vector<std::string> expected_story{
            R"(recording://state-changed {"status":"recording","durationMs":0})",
            R"(recording://state-changed {"status":"stopping","durationMs":0})",
            "recording://amplitude-changed zeros",
            R"(recording://state-changed {"status":"idle","durationMs":)" + std::to_string(duration) + "}",
        };
        EXPECT_EQ(story, expected_story);
        status = call("get_recording_status");
        EXPECT_EQ(status->dump(), R"({"status":"idle","durationMs":0,"activeFilePath":null})");
    }
}

// A microphone whose source has only just come up delivers nothing for a while (on the test
// server, until the feed's player has run for about two seconds). The start answers at once;
// the recording's duration starts with its first samples, so the file holds the whole duration.
TEST_F(VoicePlugin, ARecordingOnAWakingMicrophoneHoldsItsWholeDuration) {
    build();
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    auto started = call("start_recording", recording_args(true, false));
    ASSERT_TRUE(started) << started.error().message;
    const std::string path = (*started)["path"];
    record_for("recording://amplitude-changed", 1.0);
    auto stopped = call("stop_recording");
    ASSERT_TRUE(stopped) << stopped.error().message;
    const auto duration = (*stopped)["durationMs"].get<std::uint64_t>();
    EXPECT_GE(duration, 900u);
    const auto samples = testing::as_floats(testing::read_wav_samples(path));
    // Up to a fragment or two delivered before the clock started or still on the way at the stop.
    EXPECT_NEAR(static_cast<double>(samples.size()) / 44.1, static_cast<double>(duration), 100);
    ASSERT_GT(samples.size(), 22050u);
    std::vector<float> tail(samples.end() - 22050, samples.end());
    EXPECT_NEAR(tone_level(tail, 440, 44100), 0.5, 0.1);
}

TEST_F(VoicePlugin, CancelStopTwiceAndStartTwice) {
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    build();

    // Cancel: the file goes, the interface is told "idle" with 0.
    auto started = call("start_recording", recording_args(true, false));
    ASSERT_TRUE(started) << started.error().message;
    const std::string cancelled_path = (*started)["path"];
    record_for("recording://amplitude-changed", 0.3);
    auto cancelled = call("cancel_recording");
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_FALSE(fs::exists(cancelled_path));
    EXPECT_EQ(events.story(), (std::vector<std::string>{
                                  R"(recording://state-changed {"status":"recording","durationMs":0})",
                                  "recording://amplitude-changed zeros",
                                  R"(recording://state-changed {"status":"idle","durationMs":0})"}));

    // Start twice: the second is refused, on the error event too, and the first goes on.
    events.clear();
    started = call("start_recording", recording_args(true, false));
    ASSERT_TRUE(started) << started.error().message;
    auto again = call("start_recording", recording_args(true, false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "A recording is already in progress");
    auto dictation = call("start_transcription", dictation_args("http://127.0.0.1:1/"));
    ASSERT_FALSE(dictation);
    EXPECT_EQ(dictation.error().message, "A speech transcription session is already in progress");
    EXPECT_EQ(events.payloads("recording://error"), std::vector<Json>{"A recording is already in progress"});
    EXPECT_EQ(events.payloads("speech://error"), std::vector<Json>{"A speech transcription session is already in progress"});

    // Stop twice: the second finds nothing, after its own "stopping", and no "idle" follows it.
    record_for("recording://amplitude-changed", 0.3);
    auto stopped = call("stop_recording");
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_TRUE(fs::exists((*stopped)["path"].get<std::string>()));
    events.clear();
    auto twice = call("stop_recording");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "No recording is currently in progress");
    EXPECT_EQ(events.story(), (std::vector<std::string>{
                                  R"(recording://state-changed {"status":"stopping","durationMs":0})",
                                  R"(recording://error "No recording is currently in progress")"}));
    auto cancel_nothing = call("cancel_recording");
    ASSERT_FALSE(cancel_nothing);
    EXPECT_EQ(cancel_nothing.error().message, "No recording is currently in progress");
}

TEST_F(VoicePlugin, ARecordingInTheSameSecondGetsAFreshName) {
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    build();
    // Earlier recordings under every name the next few seconds would give.
    fs::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    for (int s = 0; s < 5; ++s) {
        std::ofstream(folder / ("recording-" + stem_at(now + s) + ".wav")) << "an earlier recording";
    }
    auto started = call("start_recording", recording_args(true, false));
    ASSERT_TRUE(started) << started.error().message;
    const std::string name = (*started)["fileName"];
    EXPECT_EQ(name.substr(name.size() - 6), "-1.wav") << name;
    ASSERT_TRUE(call("stop_recording"));
    for (int s = 0; s < 5; ++s) {
        std::ifstream in(folder / ("recording-" + stem_at(now + s) + ".wav"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "an earlier recording");
    }
}

TEST_F(VoicePlugin, DictationGivesTheServicesText) {
    testing::StandIn stand_in;
    stand_in.set_answer(testing::transcription_answer("hello from the stand-in"));
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=float32le channels=2"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    build();
    auto started = call("start_transcription", dictation_args(stand_in.url(), {{"sampleRate", "8000"}}));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(started->is_null());
    auto status = call("get_transcription_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "recording");
    const std::string path = (*status)["activeFilePath"];
    record_for("speech://amplitude-changed", 1.0);
    auto stopped = call("stop_transcription");
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ((*stopped)["text"], "hello from the stand-in");
    EXPECT_EQ((*stopped)["filePath"], path);
    const auto duration = (*stopped)["durationMs"].get<std::uint64_t>();
    EXPECT_GE(duration, 900u);

    EXPECT_EQ(soxi("-r", path), "16000");
    EXPECT_EQ(soxi("-c", path), "1");
    auto requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(requests[0].body.find(bytes), std::string::npos) << "the file as it is on disk";
    // The form carries the configured rate as it stands: a peer may rely on what it announced.
    EXPECT_NE(requests[0].body.find("name=\"sample_rate\"\r\n\r\n8000\r\n"), std::string::npos);

    EXPECT_EQ(events.story(), (std::vector<std::string>{
                                  R"(speech://state-changed {"status":"recording","durationMs":0})",
                                  R"(speech://state-changed {"status":"stopping","durationMs":0})",
                                  "speech://amplitude-changed zeros",
                                  R"(speech://state-changed {"status":"idle","durationMs":)" +
                                      std::to_string(duration) + "}"}));

    // Without keeping the file: it goes, and the answer says so.
    events.clear();
    ASSERT_TRUE(call("start_transcription", dictation_args(stand_in.url(), {{"keepAudioFile", false}})));
    record_for("speech://amplitude-changed", 0.3);
    auto second = call("stop_transcription");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE((*second)["filePath"].is_null());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Each failure reaches the interface on its side's error event and as the command's error,
// with the same text.
TEST_F(VoicePlugin, StartFailuresOnTheirErrorEvents) {
    testing::StandIn stand_in;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* command;
        std::function<nlohmann::json()> args;
        const char* error_event;
        std::string text;
        std::optional<std::uintmax_t> file_left;  // the size of a file left behind, if one is
        bool before_the_disk = false;             // refused before the folder is made
    };
    const fs::path not_a_folder = fs::path(server->folder()) / "a-file";
    std::ofstream(not_a_folder) << "x";
    const Case cases[] = {
        {"neither source", [] {}, "start_recording", [&] { return recording_args(false, false); }, "recording://error",
         "No microphone was found", std::nullopt, true},
        {"no microphone", [] {}, "start_recording", [&] { return recording_args(true, false); }, "recording://error",
         "No microphone was found", std::nullopt},
        {"folder under a file", [] {}, "start_recording",
         [&] {
             return nlohmann::json{{"outputDir", (not_a_folder / "sub").string()}, {"captureMic", true},
                                   {"captureSystem", false}};
         },
         "recording://error", "Failed to create the recording output folder: Not a directory (os error 20)",
         std::nullopt},
        {"empty folder", [] {}, "start_recording",
         [&] { return nlohmann::json{{"outputDir", ""}, {"captureMic", true}, {"captureSystem", false}}; },
         "recording://error", "Failed to create the recording output folder: the folder name is empty", std::nullopt,
         true},
        {"empty dictation folder", [] {}, "start_transcription",
         [&] {
             auto args = dictation_args(stand_in.url());
             args["outputDir"] = "";
             return args;
         },
         "speech://error", "Failed to create the recording output folder: the folder name is empty", std::nullopt, true},
        {"language in capitals", [] {}, "start_transcription",
         [&] { return dictation_args(stand_in.url(), {{"language", "EN"}}); }, "speech://error",
         "Failed to transcribe audio with the remote speech API: The selected speech language is not supported: EN",
         std::nullopt, true},
    };
    build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        fs::remove_all(folder);
        events.clear();
        auto reply = call(c.command, c.args());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, c.text);
        EXPECT_EQ(events.story(), std::vector<std::string>{std::string(c.error_event) + " " + Json(c.text).dump()});
        if (c.file_left) {
            std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(fs::file_size(files[0]), *c.file_left);
            EXPECT_EQ(soxi("-s", files[0].string()), "0");
        } else if (c.before_the_disk) {
            EXPECT_FALSE(fs::exists(folder));
        }
    }
    auto status = call("get_recording_status");
    EXPECT_EQ((*status)["status"], "idle");
}

TEST_F(VoicePlugin, FailuresWhileRecordingOrStopping) {
    testing::StandIn stand_in;
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    auto mic = server->add_microphone("testmic", 44100, "format=float32le channels=1");
    ASSERT_TRUE(mic);
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    build();

    // The service cannot be reached: the text on the reply and the event, the file kept, no idle.
    ASSERT_TRUE(call("start_transcription", dictation_args("http://127.0.0.1:1/v1")));
    const std::string kept = (*call("get_transcription_status"))["activeFilePath"];
    record_for("speech://amplitude-changed", 0.3);
    events.clear();
    auto unreachable = call("stop_transcription");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message.rfind("Failed to transcribe audio with the remote speech API: Failed to call "
                                                "the speech transcription API: ",
                                                0),
              0u)
        << unreachable.error().message;
    EXPECT_EQ(events.story(), (std::vector<std::string>{R"(speech://state-changed {"status":"stopping","durationMs":0})",
                                                        "speech://amplitude-changed zeros",
                                                        "speech://error " + Json(unreachable.error().message).dump()}));
    EXPECT_TRUE(fs::exists(kept));

    // The recorded file swapped for a FIFO before the upload: the bounded reader refuses it
    // instead of blocking on it.
    ASSERT_TRUE(call("start_transcription", dictation_args(stand_in.url())));
    const std::string swapped = (*call("get_transcription_status"))["activeFilePath"];
    record_for("speech://amplitude-changed", 0.3);
    fs::rename(swapped, swapped + ".moved");
    ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
    events.clear();
    auto fifo = call("stop_transcription");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message,
              "Failed to transcribe audio with the remote speech API: Failed to read the recorded audio file: the "
              "source path is neither a regular file nor a symlink to a regular file");
    EXPECT_EQ(events.payloads("speech://error"), std::vector<Json>{fifo.error().message});
    EXPECT_TRUE(stand_in.requests().empty());

    // The microphone unplugged: the device's text twice (the stream's and the worker's), the
    // file deleted, "idle" with 0.
    events.clear();
    auto started = call("start_recording", recording_args(true, false));
    ASSERT_TRUE(started) << started.error().message;
    const std::string unplugged_path = (*started)["path"];
    record_for("recording://amplitude-changed", 0.3);
    ASSERT_TRUE(server->unload_module(*mic));
    ASSERT_TRUE(driver->pump_until([&] { return events.count("recording://state-changed") >= 2; }, 20s));
    const std::string device_error =
        "Audio input stream error: The requested device is no longer available. For example, it has been unplugged.";
    EXPECT_EQ(events.story(), (std::vector<std::string>{
                                  R"(recording://state-changed {"status":"recording","durationMs":0})",
                                  "recording://error " + Json(device_error).dump(),
                                  "recording://error " + Json(device_error).dump(),
                                  "recording://amplitude-changed zeros",
                                  R"(recording://state-changed {"status":"idle","durationMs":0})"}));
    EXPECT_FALSE(fs::exists(unplugged_path));
    EXPECT_EQ((*call("get_recording_status"))["status"], "idle");
}

// A file-size limit on this process stands for a full disk: each write past it fails with
// "File too large".
class FileSizeLimit {
public:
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

constexpr const char* TOO_LARGE = "Failed to write the recording file: File too large (os error 27)";

// A write that fails while recording ends the session as a runtime error: the error, amplitude
// zeros, "idle" with 0, the file deleted; the Stop that comes after answers that error (a
// dictation is then not uploaded), and the next session starts as usual.
TEST_F(VoicePlugin, AWriteFailureWhileRecordingEndsTheSessionAndTheStopAnswersIt) {
    testing::StandIn stand_in;
    stand_in.set_answer(testing::transcription_answer("never"));
    // 48 kHz: the writer's first 64 KiB flush comes after about 0.7 s of a recording and 2 s
    // of a dictation (16 kHz).
    ASSERT_TRUE(server->add_microphone("testmic", 48000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 48000));
    build();
    struct Case {
        const char* side;
        const char* start;
        const char* stop;
        nlohmann::json args;
    };
    const Case cases[] = {
        {"recording", "start_recording", "stop_recording", recording_args(true, false)},
        {"speech", "start_transcription", "stop_transcription", dictation_args(stand_in.url())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        const std::string side = c.side;
        events.clear();
        std::string path;
        {
            FileSizeLimit limit(1000);
            auto started = call(c.start, c.args);
            ASSERT_TRUE(started) << started.error().message;
            path = side == "recording" ? (*started)["path"].get<std::string>()
                                       : (*call("get_transcription_status"))["activeFilePath"].get<std::string>();
            ASSERT_TRUE(events.wait_for(side + "://state-changed", 2));
        }
        // The error from the audio thread (once per buffer until the worker ends the session)
        // and from the worker, then the ending of a runtime error.
        std::vector<std::string> story = events.story();
        ASSERT_GE(story.size(), 5u);
        EXPECT_EQ(story.front(), side + R"(://state-changed {"status":"recording","durationMs":0})");
        for (std::size_t i = 1; i + 2 < story.size(); ++i) EXPECT_EQ(story[i], side + "://error " + Json(TOO_LARGE).dump());
        EXPECT_EQ(story[story.size() - 2], side + "://amplitude-changed zeros");
        EXPECT_EQ(story.back(), side + R"(://state-changed {"status":"idle","durationMs":0})");
        EXPECT_FALSE(fs::exists(path));
        auto stopped = call(c.stop);
        ASSERT_FALSE(stopped) << stopped->dump();
        EXPECT_EQ(stopped.error().message, TOO_LARGE);
        // Answered once: the next Stop finds nothing.
        auto again = call(c.stop);
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().message, TOO_LARGE);
    }
    EXPECT_TRUE(stand_in.requests().empty());
    auto next = call("start_recording", recording_args(true, false));
    ASSERT_TRUE(next) << next.error().message;
    record_for("recording://amplitude-changed", 0.3);
    ASSERT_TRUE(call("stop_recording"));
}

// A file that reaches the WAV size limit (4 GiB; here a small one) is not a failed write: the
// session ends there with the limit's error, the file finalised and kept; the Stop after it
// answers the kept recording (a dictation's Stop the limit's text, without an upload).
TEST_F(VoicePlugin, ARecordingAtTheWavSizeLimitEndsThereAndIsKept) {
    testing::StandIn stand_in;
    stand_in.set_answer(testing::transcription_answer("never"));
    ASSERT_TRUE(server->add_microphone("testmic", 16000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 16000));
    settings.wav_data_limit = 16000;  // half a second at 16 kHz
    build();
    struct Case {
        const char* side;
        const char* start;
        const char* stop;
        nlohmann::json args;
    };
    const Case cases[] = {
        {"recording", "start_recording", "stop_recording", recording_args(true, false)},
        {"speech", "start_transcription", "stop_transcription", dictation_args(stand_in.url())},
    };
    const std::string limit_text(SIZE_LIMIT_REACHED);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        const std::string side = c.side;
        events.clear();
        auto started = call(c.start, c.args);
        ASSERT_TRUE(started) << started.error().message;
        const std::string path = side == "recording" ? (*started)["path"].get<std::string>()
                                                     : (*call("get_transcription_status"))["activeFilePath"].get<std::string>();
        ASSERT_TRUE(events.wait_for(side + "://state-changed", 2));
        EXPECT_EQ(events.story(), (std::vector<std::string>{
                                      side + R"(://state-changed {"status":"recording","durationMs":0})",
                                      side + "://error " + Json(limit_text).dump(), side + "://amplitude-changed zeros",
                                      events.story().back()}));
        const Json idle = events.payloads(side + "://state-changed").back();
        EXPECT_EQ(idle["status"], "idle");
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(fs::file_size(path), 44u + 16000u);
        EXPECT_EQ(soxi("-s", path), "8000");
        auto stopped = call(c.stop);
        if (side == "recording") {
            ASSERT_TRUE(stopped) << stopped.error().message;
            EXPECT_EQ((*stopped)["path"], path);
            EXPECT_EQ((*stopped)["fileSize"], 44u + 16000u);
        } else {
            ASSERT_FALSE(stopped) << stopped->dump();
            EXPECT_EQ(stopped.error().message, limit_text);
        }
        // Answered once.
        auto again = call(c.stop);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, side == "recording" ? "No recording is currently in progress"
                                                             : "No speech transcription session is currently in progress");
        EXPECT_EQ((*call(side == "recording" ? "get_recording_status" : "get_transcription_status"))["status"], "idle");
    }
    EXPECT_TRUE(stand_in.requests().empty());
}

// A disk that fills while recording (a 160 KiB tmpfs) is not a failed write either: as at the
// size limit the session ends there with the full disk's error, the file finalised with a header
// that describes the samples in it and kept; the Stop after it answers the kept recording once (a
// dictation's Stop the error, without an upload).
TEST_F(VoicePlugin, ARecordingWhoseDiskFillsKeepsWhatWasRecorded) {
    testing::StandIn stand_in;
    stand_in.set_answer(testing::transcription_answer("never"));
    // 48 kHz: the disk is full after about 1.7 s of a recording and 5 s of a dictation, in the
    // middle of the writer's third 64 KiB flush.
    ASSERT_TRUE(server->add_microphone("testmic", 48000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 48000));
    build();
    const std::string full_text(DISK_FULL_REACHED);
    for (const std::string side : {"recording", "speech"}) {
        SCOPED_TRACE(side);
        events.clear();
        folder = fs::path(server->folder()) / (side + "-disk");
        misc::testing::SmallDisk disk(folder, "size=160k");
        ASSERT_TRUE(disk.mounted()) << std::strerror(disk.error());
        auto started = side == "recording" ? call("start_recording", recording_args(true, false))
                                           : call("start_transcription", dictation_args(stand_in.url()));
        ASSERT_TRUE(started) << started.error().message;
        const std::string path = side == "recording" ? (*started)["path"].get<std::string>()
                                                     : (*call("get_transcription_status"))["activeFilePath"].get<std::string>();
        ASSERT_TRUE(events.wait_for(side + "://state-changed", 2));
        const std::vector<std::string> story = events.story();
        ASSERT_EQ(story.size(), 4u) << ::testing::PrintToString(story);
        EXPECT_EQ(story[0], side + R"(://state-changed {"status":"recording","durationMs":0})");
        EXPECT_EQ(story[1], side + "://error " + Json(full_text).dump());
        EXPECT_EQ(story[2], side + "://amplitude-changed zeros");
        const Json idle = events.payloads(side + "://state-changed").back();
        EXPECT_EQ(idle["status"], "idle");
        if (side == "recording") {
            EXPECT_GT(idle["durationMs"].get<std::uint64_t>(), 1000u);
        }

        // More than the first two flushes, and a header that says what the file holds.
        ASSERT_TRUE(fs::exists(path));
        const auto size = fs::file_size(path);
        EXPECT_GT(size, 44u + 2 * 65536u);
        std::ifstream in(path, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), size);
        auto u32_at = [&](std::size_t at) {
            return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t(bytes[at + 3]) << 24);
        };
        EXPECT_EQ(u32_at(4), size - 8);
        EXPECT_EQ(u32_at(40), size - 44);
        EXPECT_EQ(soxi("-s", path), std::to_string((size - 44) / 2));
        // The tone (0.5, an rms of 0.35) is in it to the end: its last 4800 samples are no silence.
        double sum_sq = 0;
        for (std::size_t at = size - 2 * 4800; at + 1 < size; at += 2) {
            const double x = static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8)) / 32767.0;
            sum_sq += x * x;
        }
        EXPECT_GT(std::sqrt(sum_sq / 4800), 0.2);

        auto stopped = call(side == "recording" ? "stop_recording" : "stop_transcription");
        if (side == "recording") {
            ASSERT_TRUE(stopped) << stopped.error().message;
            EXPECT_EQ((*stopped)["path"], path);
            EXPECT_EQ((*stopped)["fileSize"], size);
        } else {
            ASSERT_FALSE(stopped) << stopped->dump();
            EXPECT_EQ(stopped.error().message, full_text);
        }
        auto again = call(side == "recording" ? "stop_recording" : "stop_transcription");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, side == "recording" ? "No recording is currently in progress"
                                                             : "No speech transcription session is currently in progress");
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_TRUE(stand_in.requests().empty());
}

// The disk fills in the last flush, at the stop: the file keeps what fitted with a header that
// says so, the error event says the disk is full, and the Stop answers the kept recording (a
// dictation's Stop the error, without an upload).
TEST_F(VoicePlugin, ADiskThatFillsAtTheStopKeepsWhatFitted) {
    testing::StandIn stand_in;
    stand_in.set_answer(testing::transcription_answer("never"));
    // 8 kHz: a second of a recording (16000 bytes) or of a dictation (32000) is still in the
    // writer's 64 KiB buffer at the stop; an 8 KiB tmpfs takes only part of it.
    ASSERT_TRUE(server->add_microphone("testmic", 8000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 8000));
    build();
    const std::string full_text(DISK_FULL_REACHED);
    for (const std::string side : {"recording", "speech"}) {
        SCOPED_TRACE(side);
        folder = fs::path(server->folder()) / (side + "-stop-disk");
        misc::testing::SmallDisk disk(folder, "size=8k");
        ASSERT_TRUE(disk.mounted()) << std::strerror(disk.error());
        auto started = side == "recording" ? call("start_recording", recording_args(true, false))
                                           : call("start_transcription", dictation_args(stand_in.url()));
        ASSERT_TRUE(started) << started.error().message;
        const std::string path = side == "recording" ? (*started)["path"].get<std::string>()
                                                     : (*call("get_transcription_status"))["activeFilePath"].get<std::string>();
        record_for(side + "://amplitude-changed", 1.0);
        events.clear();
        auto stopped = call(side == "recording" ? "stop_recording" : "stop_transcription");
        ASSERT_TRUE(fs::exists(path));
        const auto size = fs::file_size(path);
        EXPECT_EQ(size, 8192u);
        EXPECT_EQ(soxi("-s", path), std::to_string((size - 44) / 2));
        const std::vector<std::string> story = events.story_without_levels();
        ASSERT_EQ(story.size(), 3u) << ::testing::PrintToString(story);
        EXPECT_EQ(story[0], side + R"(://state-changed {"status":"stopping","durationMs":0})");
        EXPECT_EQ(story[1], side + "://error " + Json(full_text).dump());
        EXPECT_EQ(story[2].rfind(side + R"(://state-changed {"status":"idle")", 0), 0u) << story[2];
        if (side == "recording") {
            ASSERT_TRUE(stopped) << stopped.error().message;
            EXPECT_EQ((*stopped)["path"], path);
            EXPECT_EQ((*stopped)["fileSize"], size);
        } else {
            ASSERT_FALSE(stopped) << stopped->dump();
            EXPECT_EQ(stopped.error().message, full_text);
        }
    }
    EXPECT_TRUE(stand_in.requests().empty());
}

// The last flush fails at the stop (the file is left in place): the header describes the
// samples that reached the file, and the interface still hears "idle".
TEST_F(VoicePlugin, AFailedLastFlushLeavesAFileItsHeaderDescribes) {
    // 8 kHz: 0.5 s is 8000 bytes, still in the writer's 64 KiB buffer at the stop.
    ASSERT_TRUE(server->add_microphone("testmic", 8000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 8000));
    build();
    auto started = call("start_recording", recording_args(true, false));
    ASSERT_TRUE(started) << started.error().message;
    const std::string path = (*started)["path"];
    record_for("recording://amplitude-changed", 0.5);
    events.clear();
    Result<Json> stopped = fail("not stopped");
    {
        FileSizeLimit limit(44 + 1001);  // 500 samples and half of one
        stopped = call("stop_recording");
    }
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, TOO_LARGE);
    const std::vector<std::string> story = events.story();
    ASSERT_EQ(story.size(), 2u);
    EXPECT_EQ(story[0], R"(recording://state-changed {"status":"stopping","durationMs":0})");
    EXPECT_EQ(story[1].rfind(R"(recording://state-changed {"status":"idle")", 0), 0u) << story[1];
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 44u + 1000u);
    EXPECT_EQ(soxi("-s", path), "500");
    EXPECT_EQ((*call("get_recording_status"))["status"], "idle");
}

// A session running at the final exit is finished, not left with a header that describes no
// samples: a recording is stopped, a dictation finished without its upload, both files kept.
TEST_F(VoicePlugin, TheFinalExitFinishesARunningSession) {
    testing::StandIn stand_in;
    stand_in.set_answer(testing::transcription_answer("never"));
    ASSERT_TRUE(server->add_microphone("testmic", 16000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 16000));
    struct Case {
        const char* side;
        const char* start;
        nlohmann::json args;
    };
    const Case cases[] = {
        {"recording", "start_recording", recording_args(true, false)},
        {"speech", "start_transcription", dictation_args(stand_in.url())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        const std::string side = c.side;
        driver.reset();
        app.reset();
        events.clear();
        build();
        auto started = call(c.start, c.args);
        ASSERT_TRUE(started) << started.error().message;
        const std::string path = side == "recording" ? (*started)["path"].get<std::string>()
                                                     : (*call("get_transcription_status"))["activeFilePath"].get<std::string>();
        record_for(side + "://amplitude-changed", 0.5);
        const auto before = std::chrono::steady_clock::now();
        driver->request_exit();
        ASSERT_TRUE(driver->exit_code().has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
        ASSERT_TRUE(fs::exists(path));
        const auto samples = std::stoul(soxi("-s", path));
        EXPECT_GT(samples, 16000u / 4);
        EXPECT_EQ(fs::file_size(path), 44 + 2 * samples);
        EXPECT_EQ(events.payloads(side + "://state-changed").back()["status"], "idle");
    }
    EXPECT_TRUE(stand_in.requests().empty());
}

// The final exit while a dictation is still starting (its worker has answered, its start is
// not registered yet): the dictation is finished too, its file kept with a header that
// describes its samples.
TEST_F(VoicePlugin, TheFinalExitFinishesADictationStillStarting) {
    testing::StandIn stand_in;
    ASSERT_TRUE(server->add_microphone("testmic", 16000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 16000));
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    settings.before_session_registered = [&] {
        std::unique_lock guard(mutex);
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
        held = false;
        changed.notify_all();
    };
    build();
    shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};
    auto pending = driver->start_invoke(caller, shell::command_key(PLUGIN_NAME, "start_transcription"),
                                        dictation_args(stand_in.url()));
    ASSERT_TRUE(driver->pump_until(
        [&] {
            std::lock_guard guard(mutex);
            return held;
        },
        20s));
    record_for("speech://amplitude-changed", 0.5);
    driver->request_exit();
    ASSERT_TRUE(driver->exit_code().has_value());
    {
        // The start goes on (it finds its session taken; its answer has nobody to reach).
        std::unique_lock guard(mutex);
        released = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return !held; }));
    }
    std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    const auto samples = std::stoul(soxi("-s", files[0].string()));
    EXPECT_GT(samples, 16000u / 4);
    EXPECT_EQ(fs::file_size(files[0]), 44 + 2 * samples);
    EXPECT_EQ(events.payloads("speech://state-changed").back()["status"], "idle");
    EXPECT_TRUE(stand_in.requests().empty());
}

// A worker that ends right after its start-up answer (the microphone gone at once) has cleared
// its session: the start then answers "Recording startup was cancelled" instead of registering
// a session nobody serves, so the status reads idle and the next start works.
TEST_F(VoicePlugin, AWorkerThatEndsBeforeItsStartIsRegisteredLeavesNoSession) {
    testing::StandIn stand_in;
    struct Case {
        const char* side;
        const char* start;
        const char* status;
        nlohmann::json args;
    };
    const Case cases[] = {
        {"recording", "start_recording", "get_recording_status", recording_args(true, false)},
        {"speech", "start_transcription", "get_transcription_status", dictation_args(stand_in.url())},
    };
    std::optional<std::uint32_t> mic;
    std::string side_now;
    settings.before_session_registered = [&] {
        // The worker has answered; now its microphone goes, and the worker ends by itself.
        ASSERT_TRUE(server->unload_module(*mic));
        ASSERT_TRUE(events.wait_for(side_now + "://state-changed", 1));
    };
    build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        side_now = c.side;
        auto added = server->add_microphone(std::string("testmic-") + c.side, 44100, "format=s16le channels=1");
        ASSERT_TRUE(added);
        mic = *added;
        events.clear();
        auto started = call(c.start, c.args);
        ASSERT_FALSE(started) << started->dump();
        // Nothing but the worker's own ending: no "recording" after its "idle".
        const auto states = events.payloads(side_now + "://state-changed");
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0]["status"], "idle");
        EXPECT_EQ(started.error().message, "Recording startup was cancelled");
        EXPECT_EQ((*call(c.status))["status"], "idle");
        // The failure was the start's answer; a Stop now finds nothing.
        auto stopped = call(side_now == "recording" ? "stop_recording" : "stop_transcription");
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message, side_now == "recording" ? "No recording is currently in progress"
                                                                   : "No speech transcription session is currently in progress");
        events.clear();
    }
    settings.before_session_registered = nullptr;
    driver.reset();
    app.reset();
    build();
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE(call("start_transcription", dictation_args(stand_in.url())));
    ASSERT_TRUE(call("cancel_transcription"));
}

// The start's own waits: a worker that does not answer within the time-out is cancelled (and
// cleans up when it gets that far); a cancel while starting ends the start; a stop while
// starting does not reach the starting session, which then runs.
TEST_F(VoicePlugin, TimeOutCancelAndStopWhileStarting) {
    add_speakers();
    ASSERT_TRUE(server->play_tone("speakers", 1000, 0.5, 48000));
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    // The warm-up alone takes 180 ms.
    settings.startup_timeout = 50ms;
    build();
    auto timed_out = call("start_recording", recording_args(false, true));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "Timed out while starting the recording worker after 50 ms");
    // The worker, once started, finds nobody waiting: it deletes its file and ends.
    ASSERT_TRUE(events.wait_for("recording://state-changed", 1));
    EXPECT_EQ(events.story_without_levels(),
              (std::vector<std::string>{R"(recording://error "Timed out while starting the recording worker after 50 ms")",
                                        R"(recording://state-changed {"status":"idle","durationMs":0})"}));
    EXPECT_TRUE(events.closed_with_zeros("recording"));
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));

    // The rest with the product's time-out, each command sent while the start is held between
    // the worker's answer and the registration of its session.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    settings = default_settings();
    settings.before_session_registered = [&] {
        std::unique_lock guard(mutex);
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
        held = released = false;
    };
    driver.reset();
    app.reset();
    build();
    auto release = [&] {
        std::lock_guard guard(mutex);
        released = true;
        changed.notify_all();
    };
    auto is_held = [&] {
        std::lock_guard guard(mutex);
        return held;
    };
    shell::Caller caller{"main", "main", "orvia-ui://localhost/main", true};

    events.clear();
    auto pending = driver->start_invoke(caller, shell::command_key(PLUGIN_NAME, "start_recording"),
                                        recording_args(true, false));
    ASSERT_TRUE(driver->pump_until(is_held, 20s));
    auto cancelled = call("cancel_recording");
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_TRUE(cancelled->is_null());
    release();
    ASSERT_TRUE(driver->pump_until([&] { return pending->ready(); }, 20s));
    auto start_answer = *pending->get();
    ASSERT_FALSE(start_answer);
    EXPECT_EQ(start_answer.error().message, "Recording startup was cancelled");
    ASSERT_TRUE(events.wait_for("recording://state-changed", 1));
    EXPECT_EQ(events.story_without_levels(),
              (std::vector<std::string>{R"(recording://state-changed {"status":"idle","durationMs":0})"}));
    EXPECT_TRUE(events.closed_with_zeros("recording"));
    EXPECT_TRUE(fs::is_empty(folder));

    events.clear();
    pending = driver->start_invoke(caller, shell::command_key(PLUGIN_NAME, "start_recording"),
                                   recording_args(true, false));
    ASSERT_TRUE(driver->pump_until(is_held, 20s));
    auto stopped = call("stop_recording");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "No recording is currently in progress");
    release();
    ASSERT_TRUE(driver->pump_until([&] { return pending->ready(); }, 20s));
    start_answer = *pending->get();
    ASSERT_TRUE(start_answer) << start_answer.error().message;
    EXPECT_EQ((*call("get_recording_status"))["status"], "recording");
    settings.before_session_registered = nullptr;
    ASSERT_TRUE(call("cancel_recording"));
}

// A dictation cancelled: no upload, the file gone, amplitude zeros and "idle" with 0.
TEST_F(VoicePlugin, CancellingADictation) {
    testing::StandIn stand_in;
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    build();
    ASSERT_TRUE(call("start_transcription", dictation_args(stand_in.url())));
    const std::string path = (*call("get_transcription_status"))["activeFilePath"];
    record_for("speech://amplitude-changed", 0.3);
    auto cancelled = call("cancel_transcription");
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(events.story(), (std::vector<std::string>{R"(speech://state-changed {"status":"recording","durationMs":0})",
                                                        "speech://amplitude-changed zeros",
                                                        R"(speech://state-changed {"status":"idle","durationMs":0})"}));
    EXPECT_TRUE(stand_in.requests().empty());
    EXPECT_EQ((*call("get_transcription_status"))["status"], "idle");
    auto again = call("cancel_transcription");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "No speech transcription session is currently in progress");
}

// A session's worker is joined when its Stop or Cancel answers; one still running when the
// application goes without its final exit ends its session and is joined then.
TEST_F(VoicePlugin, EverySessionsWorkerIsJoined) {
    testing::StandIn stand_in;
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    struct Side {
        const char* start;
        const char* end;
        const char* thread;  // as the system keeps the name
    };
    for (const Side& side : {Side{"start_recording", "stop_recording", "orvia-recording"},
                             Side{"start_transcription", "cancel_transcription", "orvia-speech-wo"}}) {
        SCOPED_TRACE(side.start);
        build();
        auto args = std::string_view(side.start) == "start_recording" ? recording_args(true, false)
                                                                     : dictation_args(stand_in.url());
        auto started = call(side.start, args);
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_TRUE(has_thread(side.thread));
        auto ended = call(side.end);
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_FALSE(has_thread(side.thread));

        started = call(side.start, args);
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_TRUE(has_thread(side.thread));
        driver.reset();
        app.reset();
        EXPECT_FALSE(has_thread(side.thread));
    }
}

// A mixed recording whose system audio cannot start (the speakers deliver nothing) warns once
// and records the microphone alone, at its rate.
TEST_F(VoicePlugin, AMixedRecordingFallsBackToTheMicrophoneWithAWarning) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    ASSERT_TRUE(server->pactl({"suspend-sink", "speakers", "1"}));
    ASSERT_TRUE(server->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 44100));
    settings.warmup.first_samples = 300ms;
    build();
    auto started = call("start_recording", recording_args(true, true));
    ASSERT_TRUE(started) << started.error().message;
    const std::string path = (*started)["path"];
    record_for("recording://amplitude-changed", 0.5);
    ASSERT_TRUE(call("stop_recording"));
    const Json warning{{"code", "system_audio_unavailable"},
                       {"message", "System audio capture is unavailable; continuing microphone-only recording"}};
    EXPECT_EQ(events.payloads("recording://warning"), std::vector<Json>{warning});
    EXPECT_EQ(soxi("-r", path), "44100");
    auto samples = testing::as_floats(testing::read_wav_samples(path));
    ASSERT_GT(samples.size(), 11025u);
    std::vector<float> tail(samples.end() - 11025, samples.end());
    EXPECT_NEAR(tone_level(tail, 440, 44100), 0.5, 0.1);
}

// The first system-audio-only recording of a fresh process and server, with the product's
// warm-up timings: the speakers are a null sink behind a long-buffered player, and nothing else
// keeps their clock running.
TEST_F(VoicePlugin, TheFirstSystemOnlyRecordingCarriesTheSpeakers) {
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    ASSERT_TRUE(server->play_tone("speakers", 1000, 0.5, 48000));
    settings.warmup = WarmupTimings{};
#if defined(__SANITIZE_THREAD__)
    // The sanitizer slows this process, not the sound server whose blocks the start waits for:
    // a late connection misses the block the plain build catches. Races are what that run is for.
    settings.warmup.first_samples *= 2;
#endif
    build();
    auto started = call("start_recording", recording_args(false, true));
    ASSERT_TRUE(started) << started.error().message;
    const std::string path = (*started)["path"];
    record_for("recording://amplitude-changed", 1.0);
    auto stopped = call("stop_recording");
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(soxi("-r", path), "48000");
    auto samples = testing::as_floats(testing::read_wav_samples(path));
    ASSERT_GT(samples.size(), 24000u);
    std::vector<float> tail(samples.end() - 24000, samples.end());
    EXPECT_NEAR(tone_level(tail, 1000, 48000), 0.5, 0.1);
}

// The output device behind the system audio goes mid-recording: the recording ends with the
// device's error, as it does when the microphone goes, in both modes that read it.
TEST_F(VoicePlugin, ALostSystemAudioDeviceEndsTheRecording) {
    ASSERT_TRUE(server->add_microphone("testmic", 48000, "format=s16le channels=1"));
    ASSERT_TRUE(server->play_tone("testmic-feed", 440, 0.5, 48000));
    build();
    const std::string device_error =
        "Audio input stream error: The requested device is no longer available. For example, it has been unplugged.";
    for (bool mic : {false, true}) {
        SCOPED_TRACE(mic ? "mixed" : "system only");
        auto sink = server->add_sink("speakers", 48000, true);
        ASSERT_TRUE(sink);
        ASSERT_TRUE(server->keep_running("speakers.monitor"));
        ASSERT_TRUE(server->play_tone("speakers", 1000, 0.5, 48000));
        events.clear();
        auto started = call("start_recording", recording_args(mic, true));
        ASSERT_TRUE(started) << started.error().message;
        const std::string path = (*started)["path"];
        record_for("recording://amplitude-changed", 0.3);
        ASSERT_TRUE(server->unload_module(*sink));
        ASSERT_TRUE(events.wait_for("recording://state-changed", 2));
        // Silent levels while the speakers' monitor starts do not count here.
        std::vector<std::string> story = events.story();
        story.erase(std::remove(story.begin(), story.end() - 2, std::string("recording://amplitude-changed zeros")),
                    story.end() - 2);
        EXPECT_EQ(story, (std::vector<std::string>{
                                      R"(recording://state-changed {"status":"recording","durationMs":0})",
                                      "recording://error " + Json(device_error).dump(),
                                      "recording://error " + Json(device_error).dump(),
                                      "recording://amplitude-changed zeros",
                                      R"(recording://state-changed {"status":"idle","durationMs":0})"}));
        EXPECT_FALSE(fs::exists(path));
        auto stopped = call("stop_recording");
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message, device_error);
    }
}

// Sources of every sample width record: the server converts to the F32 the layer asks for.
TEST_F(VoicePlugin, MicrophonesOfEverySampleWidthRecord) {
    testing::StandIn stand_in;
    stand_in.set_answer(testing::transcription_answer("ok"));
    build();
    for (const char* format : {"s32le", "s24le", "u8"}) {
        SCOPED_TRACE(format);
        const std::string name = std::string("mic-") + format;
        auto mic = server->add_microphone(name, 48000, std::string("format=") + format + " channels=1");
        ASSERT_TRUE(mic) << mic.error().message;
        ASSERT_TRUE(server->play_tone(name + "-feed", 440, 0.5, 48000));
        auto started = call("start_recording", recording_args(true, false));
        ASSERT_TRUE(started) << started.error().message;
        const std::string path = (*started)["path"];
        record_for("recording://amplitude-changed", 0.6);
        ASSERT_TRUE(call("stop_recording"));
        auto samples = testing::as_floats(testing::read_wav_samples(path));
        ASSERT_GT(samples.size(), 12000u);
        std::vector<float> tail(samples.end() - 12000, samples.end());
        EXPECT_NEAR(tone_level(tail, 440, 48000), 0.5, 0.1);

        ASSERT_TRUE(call("start_transcription", dictation_args(stand_in.url())));
        record_for("speech://amplitude-changed", 0.3);
        ASSERT_TRUE(call("stop_transcription"));
        ASSERT_TRUE(server->unload_module(*mic));
    }
}

// Every error the interface is told is also one ERROR line in the log, with the prefix.
TEST_F(VoicePlugin, EveryEmittedErrorIsOneLogLine) {
    windows::testing::LogCapture log;
    build();
    ASSERT_FALSE(call("start_recording", recording_args(true, false)));      // no microphone
    ASSERT_FALSE(call("stop_transcription"));                                // nothing to stop
    auto mic = server->add_microphone("testmic", 44100, "format=s16le channels=1");
    ASSERT_TRUE(mic);
    ASSERT_TRUE(call("start_recording", recording_args(true, false)));
    record_for("recording://amplitude-changed", 0.2);
    ASSERT_TRUE(server->unload_module(*mic));                                // a runtime error
    ASSERT_TRUE(events.wait_for("recording://state-changed", 2));
    std::vector<Json> errors = events.payloads("recording://error");
    for (const auto& e : events.payloads("speech://error")) errors.push_back(e);
    ASSERT_EQ(errors.size(), 4u);
    const auto lines = log.lines("voice");
    for (const auto& error : errors) {
        const std::string text = error.get<std::string>();
        const auto emitted = std::count(errors.begin(), errors.end(), error);
        const auto logged = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("ERROR ", 0) == 0 && line.find("[voice_cmd] ") != std::string::npos &&
                   line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
        });
        EXPECT_EQ(logged, emitted) << text;
    }
    for (const auto& line : lines) EXPECT_NE(line.find(": [voice_cmd] "), std::string::npos) << line;
}

// The sound settings program missing, or there but unable to start, is an error the interface
// is shown, not a silent success.
TEST_F(VoicePlugin, AMissingOrBrokenSoundSettingsProgramIsAnError) {
    const fs::path broken = fs::path(server->folder()) / "broken-mixer";
    std::ofstream(broken) << "#!/nonexistent/interpreter\n";
    fs::permissions(broken, fs::perms::owner_all);
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    struct Case {
        std::string program;
        std::string text;
    };
    const Case cases[] = {
        {"orvia-no-such-mixer", "Failed to open the sound settings: orvia-no-such-mixer is not installed"},
        {broken.string(), "Failed to open the sound settings: " + broken.string() +
                              " could not be started: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        driver.reset();
        app.reset();
        settings.settings_program = c.program;
        build();
        for (const char* command : {"open_microphone_settings", "open_audio_capture_settings"}) {
            auto reply = call(command);
            ASSERT_FALSE(reply) << command;
            EXPECT_EQ(reply.error().message, c.text) << command;
        }
    }
}

TEST_F(VoicePlugin, PermissionsAndSettings) {
    const fs::path marker = fs::path(server->folder()) / "settings-started";
    const fs::path program = fs::path(server->folder()) / "sound-settings";
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << marker.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    settings.settings_program = program.string();
    settings.permission_checks = 3;
    settings.permission_interval = 20ms;
    build();
    auto answer = [&](std::string_view command) {
        auto reply = call(command);
        EXPECT_TRUE(reply) << command;
        return reply ? reply->dump() : std::string("<failed>");
    };
    auto started_lines = [&] {
        std::ifstream in(marker);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };

    EXPECT_EQ(answer("is_macos"), "false");
    // Nothing on the server yet: no microphone, no output to capture.
    EXPECT_EQ(answer("check_microphone_permission"), "false");
    EXPECT_EQ(answer("request_microphone_permission"), "false");
    EXPECT_EQ(answer("supports_system_audio_capture"), "false");
    EXPECT_EQ(answer("check_audio_capture_permission"), "false");
    EXPECT_EQ(answer("open_audio_capture_settings"), "null");  // opens nothing
    auto refused = call("start_recording", recording_args(false, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "System audio capture requires a default audio output that can be recorded");
    EXPECT_EQ(events.story(), std::vector<std::string>{});
    EXPECT_EQ(answer("open_microphone_settings"), "null");
    ASSERT_TRUE(driver->pump_until([&] { return started_lines().size() >= 1; }));

    // A speaker's monitor is a source, but no microphone.
    ASSERT_TRUE(server->add_sink("speakers", 48000, true));
    EXPECT_EQ(answer("check_microphone_permission"), "false");
    EXPECT_EQ(answer("supports_system_audio_capture"), "true");
    EXPECT_EQ(answer("check_audio_capture_permission"), "true");
    EXPECT_EQ(answer("open_audio_capture_settings"), "null");
    ASSERT_TRUE(driver->pump_until([&] { return started_lines().size() >= 2; }));
    EXPECT_EQ(started_lines(), (std::vector<std::string>{"--tab=4", "--tab=2"}));
    EXPECT_TRUE(server->wait_for_list("source-outputs", &PulseServer::lacks, "orvia"));

    ASSERT_TRUE(server->add_microphone("testmic", 44100));
    EXPECT_EQ(answer("check_microphone_permission"), "true");
    EXPECT_EQ(answer("request_microphone_permission"), "true");
}

TEST_F(VoicePlugin, CatalogueIsTheCommandSet) {
    build();
    const auto& commands = catalogue().commands;
    const auto table = command_set().table();
    std::vector<std::string_view> names;
    for (const auto& command : commands) names.push_back(command.name);
    std::vector<std::string_view> sorted = names, listed(context::commands::voice.begin(), context::commands::voice.end());
    std::sort(sorted.begin(), sorted.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(sorted, listed);
    ASSERT_EQ(names.size(), 15u);
    ASSERT_EQ(table.size(), names.size());
    EXPECT_EQ(names.front(), "is_macos");
    EXPECT_EQ(names.back(), "cancel_transcription");
    const std::map<std::string_view, std::string_view> results{
        {"is_macos", "bool"},
        {"supports_system_audio_capture", "bool"},
        {"check_microphone_permission", "bool"},
        {"request_microphone_permission", "bool"},
        {"open_microphone_settings", "null"},
        {"check_audio_capture_permission", "bool"},
        {"open_audio_capture_settings", "null"},
        {"get_recording_status", "RecordingStatusSnapshot"},
        {"start_recording", "RecordingSessionInfo"},
        {"stop_recording", "RecordingFile"},
        {"cancel_recording", "null"},
        {"get_transcription_status", "SpeechTranscriptionStatusSnapshot"},
        {"start_transcription", "null"},
        {"stop_transcription", "SpeechTranscriptionResult"},
        {"cancel_transcription", "null"},
    };
    using Arguments = std::vector<std::pair<std::string, std::string>>;
    const std::map<std::string_view, Arguments> arguments{
        {"start_recording", {{"outputDir", "string"}, {"captureMic", "bool"}, {"captureSystem", "bool"}}},
        {"start_transcription", {{"outputDir", "string"}, {"config", "SpeechTranscriptionStartConfig"}}},
    };
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        SCOPED_TRACE(command.name);
        EXPECT_EQ(table[i].name, command.name);
        EXPECT_EQ(command.documentation.empty(), command.name != "open_audio_capture_settings");
        EXPECT_EQ(command.asynchronous, command.name != "is_macos");
        EXPECT_EQ(command.result.spelling(), results.at(command.name));
        Arguments declared;
        for (const auto& argument : command.arguments) {
            declared.emplace_back(argument.key, argument.type.spelling());
            EXPECT_FALSE(argument.optional) << argument.key;
        }
        EXPECT_EQ(declared, arguments.count(command.name) ? arguments.at(command.name) : Arguments{});
    }

    // The named types: the commands' eight first, then the events' payloads; each object type's
    // fields are the keys its record is really written with, in that order.
    struct Type {
        std::string_view name;
        Arguments fields;  // key and spelling; an enumeration: its variants with no spelling
        const char* documentation;
        Json written;  // what the product writes; null for the record the commands only read
    };
    const Type types[] = {
        {"RecordingStatusSnapshot",
         {{"status", "RecordingStatus"}, {"durationMs", "u64"}, {"activeFilePath", "string | null"}},
         "The recording state as get_recording_status reads it.",
         to_json(RecordingStatusSnapshot{})},
        {"RecordingStatus", {{"idle", ""}, {"recording", ""}, {"stopping", ""}}, "\"idle\", \"recording\" or \"stopping\".",
         nullptr},
        {"RecordingSessionInfo", {{"fileName", "string"}, {"path", "string"}},
         "The recording being written: its file name and full path.", to_json(RecordingSessionInfo{})},
        {"RecordingFile",
         {{"fileName", "string"}, {"mimeType", "string"}, {"fileSize", "u64"}, {"path", "string"}, {"durationMs", "u64"}},
         "A finished recording; mimeType is always \"audio/wav\".",
         to_json(RecordingFile{})},
        {"SpeechTranscriptionStatusSnapshot",
         {{"status", "SpeechTranscriptionStatus"}, {"durationMs", "u64"}, {"activeFilePath", "string | null"}},
         "The dictation state as get_transcription_status reads it.",
         to_json(SpeechTranscriptionStatusSnapshot{})},
        {"SpeechTranscriptionStatus", {{"idle", ""}, {"recording", ""}, {"stopping", ""}},
         "The back-end state of a dictation, kept apart from recordings: a recording yields an attachment, dictation "
         "yields text.",
         nullptr},
        {"SpeechTranscriptionStartConfig",
         {{"language", "string | null"},
          {"apiUrl", "string"},
          {"requestHeaders", "Record<string, string>"},
          {"sampleRate", "string"},
          {"keepAudioFile", "bool"}},
         "What the interface passes to start a dictation; policy stays in the interface, the native side checks the "
         "floor and executes.",
         nullptr},
        {"SpeechTranscriptionResult", {{"text", "string"}, {"filePath", "string | null"}, {"durationMs", "u64"}},
         "The text of a dictation; filePath is null once the file is deleted.", to_json(SpeechTranscriptionResult{})},
        {"RecordingStateChanged", {{"status", "RecordingStatus"}, {"durationMs", "u64"}}, "",
         state_changed_payload(RecordingStatus::Idle, 0)},
        {"AmplitudePayload", {{"level", "f32"}, {"rms", "f32"}, {"peak", "f32"}}, "", amplitude_json({})},
        {"RecordingWarning", {{"code", "string"}, {"message", "string"}}, "", warning_payload("c", "m")},
        // The workers write a dictation's "idle" with the recordings' writer.
        {"SpeechTranscriptionStateChanged", {{"status", "SpeechTranscriptionStatus"}, {"durationMs", "u64"}}, "",
         state_changed_payload(RecordingStatus::Idle, 0)},
    };
    const auto& described = catalogue().types;
    ASSERT_EQ(described.size(), std::size(types));
    for (std::size_t i = 0; i < described.size(); ++i) {
        const auto& type = described[i];
        SCOPED_TRACE(type.name);
        EXPECT_EQ(type.name, types[i].name);
        EXPECT_EQ(type.documentation, types[i].documentation);
        Arguments fields;
        for (const auto& field : type.fields) fields.emplace_back(field.key, field.type.spelling());
        for (const auto& variant : type.variants) fields.emplace_back(variant, "");
        EXPECT_EQ(type.enumeration, !type.variants.empty());
        EXPECT_EQ(fields, types[i].fields);
        if (types[i].written.is_null()) continue;
        Arguments written;
        for (const auto& [key, value] : types[i].written.items()) written.emplace_back(key, "");
        for (auto& field : fields) field.second.clear();
        EXPECT_EQ(fields, written);
    }
    // Only what the interface may leave out of a dictation's configuration is optional.
    std::vector<std::string> optional;
    for (const auto& field : catalogue().type("SpeechTranscriptionStartConfig")->fields)
        if (field.optional) optional.push_back(field.key);
    EXPECT_EQ(optional, (std::vector<std::string>{"language", "requestHeaders", "keepAudioFile"}));

    // The events the test listens to are the declared ones, emitted under their names as they stand.
    const std::string_view payloads[] = {"RecordingStateChanged", "AmplitudePayload", "RecordingWarning", "string",
                                         "SpeechTranscriptionStateChanged", "AmplitudePayload", "string"};
    const auto& events_declared = catalogue().events;
    ASSERT_EQ(events_declared.size(), EVENTS.size());
    for (std::size_t i = 0; i < EVENTS.size(); ++i) {
        EXPECT_EQ(events_declared[i].name, EVENTS[i]);
        EXPECT_EQ(events_declared[i].wire_name, EVENTS[i]);
        EXPECT_EQ(events_declared[i].payload.spelling(), payloads[i]) << EVENTS[i];
    }

    // Arguments are read before anything happens: nothing emitted, nothing started.
    auto missing = call("start_recording", {{"outputDir", folder.string()}, {"captureMic", true}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "invalid args `captureSystem` for command `start_recording`: command start_recording missing required "
              "key captureSystem");
    const struct {
        nlohmann::json config;
        std::string reason;
    } configs[] = {
        {{{"apiUrl", "http://x/"}, {"sampleRate", 16000}}, "invalid type: integer `16000`, expected a string"},
        {{{"language", "en"}}, "missing field `apiUrl`"},
        {{{"apiUrl", "http://x/"}}, "missing field `sampleRate`"},
        {"text", "invalid type: string \"text\", expected struct SpeechTranscriptionStartConfig"},
    };
    for (const auto& c : configs) {
        auto reply = call("start_transcription", {{"outputDir", folder.string()}, {"config", c.config}});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, "invalid args `config` for command `start_transcription`: " + c.reason);
    }
    EXPECT_EQ(events.story(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace orvia::voice
