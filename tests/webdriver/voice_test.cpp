// The voice part of the Diagnostics view, driven like a person would through the real
// application: a private sound server with a test microphone playing a tone, the loopback
// transcription stand-in, and the page's own buttons. What the page shows is checked against
// the WAV file on disk and against what the stand-in received.

#include "platform/audio/tests/pulse_server.hpp"
#include "plugins/voice/tests/stand_in.hpp"
#include "tests/app/process.hpp"
#include "tests/webdriver/webdriver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace orvia::webdriver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Evaluates `condition` (a script returning a truthy value when done) until it holds.
Result<Json> wait_for(Session& session, const std::string& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Json last;
    for (;;) {
        auto value = session.execute_script(condition);
        if (!value) return fail(value.error());
        last = *value;
        if (!last.is_null() && last != false && last != "" && last != 0) return last;
        if (std::chrono::steady_clock::now() > deadline) return fail("timed out waiting for: " + condition);
        std::this_thread::sleep_for(100ms);
    }
}

Result<Json> run(Session& session, const std::string& script) { return session.execute_script(script); }

std::string soxi(const std::string& option, const std::string& path) {
    auto result = audio::testing::run_program({"soxi", option, path});
    EXPECT_EQ(result.status, 0);
    while (!result.output.empty() && std::isspace(static_cast<unsigned char>(result.output.back())))
        result.output.pop_back();
    return result.output;
}

TEST(VoiceDiagnostics, RecordsPlaysBackAndDictatesThroughThePage) {
    // The sound server's fixture points this process at itself and hides the display; the
    // application gets the display back and the server's address.
    std::vector<std::pair<std::string, std::string>> display;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
        if (const char* value = std::getenv(name)) display.emplace_back(name, value);
    auto server = audio::testing::PulseServer::start();
    ASSERT_TRUE(server) << server.error().message;
    for (const auto& [name, value] : display) ::setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE((*server)->add_microphone("testmic", 44100, "format=s16le channels=1"));
    ASSERT_TRUE((*server)->play_tone("testmic-feed", 440, 0.5, 44100));
    voice::testing::StandIn stand_in;
    stand_in.set_answer(voice::testing::transcription_answer("hello from the stand-in"));

    app_test::Home home;
    std::vector<std::string> env = home.environment("gtk");
    env.push_back(std::string("PULSE_SERVER=") + std::getenv("PULSE_SERVER"));
    auto driver = Driver::start({.env = env});
    ASSERT_TRUE(driver) << driver.error().message;
    auto created = Session::create(**driver);
    ASSERT_TRUE(created) << created.error().message << "\n" << (*driver)->log();
    auto& session = **created;
    ASSERT_TRUE(switch_to_page(session, "/main"));

    const fs::path folder = home.path() / "Recordings";
    auto tab = wait_for(session, R"(const tab = document.querySelector('[data-tab="diagnostics"]');
                                   if (tab) tab.click();
                                   return document.getElementById('voice-start') !== null;)");
    ASSERT_TRUE(tab) << tab.error().message;
    ASSERT_TRUE(session.execute_script("document.getElementById('voice-output-dir').value = arguments[0];"
                                       "document.getElementById('voice-api-url').value = arguments[1];",
                                       Json::array({folder.string(), stand_in.url()})));

    // A recording of about two seconds, started and stopped with the page's buttons.
    ASSERT_TRUE(run(session, "document.getElementById('voice-start').click();"));
    auto recording = wait_for(session, "return document.getElementById('voice-state').textContent === "
                                       "'recording recording' || document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(recording) << recording.error().message;
    ASSERT_EQ(*recording, true) << recording->dump();

    // The indicator window shows the live level meanwhile. The start answers before the
    // microphone's first samples, and the recording's duration counts from those: the two
    // seconds start at the first level shown.
    ASSERT_TRUE(switch_to_page(session, "/indicator"));
    auto level = wait_for(session, "const bar = document.getElementById('indicator-level');"
                                   "return bar && Number(bar.dataset.level) > 0.05;");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(level) << level.error().message;
    ASSERT_TRUE(switch_to_page(session, "/main"));

    const Json indicator = {{"window", {{"type", "indicator"}}}};
    auto shown = invoke(session, "plugin:windows|window_is_visible", indicator);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(*shown, true) << "the indicator is up while recording";

    std::this_thread::sleep_until(started + 2s);  // the length of the recording, not a wait for an event
    ASSERT_TRUE(run(session, "document.getElementById('voice-stop').click();"));
    auto file_json = wait_for(session, "return document.getElementById('voice-result').dataset.file || "
                                       "document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(file_json) << file_json.error().message;
    const Json file = Json::parse(file_json->get<std::string>());
    const std::string path = file["path"];
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    EXPECT_EQ(file["mimeType"], "audio/wav");
    const auto duration_ms = file["durationMs"].get<std::uint64_t>();
    EXPECT_GE(duration_ms, 1900u);
    EXPECT_LE(duration_ms, 4000u);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(file["fileSize"].get<std::uintmax_t>(), fs::file_size(path));
    EXPECT_EQ(soxi("-r", path), "44100");
    EXPECT_EQ(soxi("-c", path), "1");
    // As long as the recording lasted.
    EXPECT_NEAR(std::stod(soxi("-D", path)) * 1000, static_cast<double>(duration_ms), 300);

    // Once the recording is idle the indicator takes itself off the screen.
    EXPECT_TRUE(app_test::wait_until(
        [&] {
            auto visible = invoke(session, "plugin:windows|window_is_visible", indicator);
            return visible && *visible == false;
        },
        30s))
        << "the indicator stays on top after the recording ended";

    // Played back through the asset protocol: the page read the whole file.
    auto fetched = wait_for(session, "return document.getElementById('voice-fetched').dataset.bytes || "
                                     "document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(*fetched, std::to_string(fs::file_size(path)));

    // A dictation shows the service's text.
    ASSERT_TRUE(run(session, "document.getElementById('voice-dictate-start').click();"));
    auto dictating = wait_for(session, "return document.getElementById('voice-state').textContent === "
                                       "'speech recording' || document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(dictating) << dictating.error().message;
    ASSERT_EQ(*dictating, true) << dictating->dump();
    std::this_thread::sleep_for(1s);  // a second of speech
    ASSERT_TRUE(run(session, "document.getElementById('voice-dictate-stop').click();"));
    auto text = wait_for(session, "return document.getElementById('voice-text').textContent || "
                                  "document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "hello from the stand-in");
    ASSERT_EQ(stand_in.requests().size(), 1u);
    auto errors = run(session, "return document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(errors);
    EXPECT_EQ(*errors, "");

    // A start without a folder: the error names the empty folder, and is listed once although
    // it comes both as the start's answer and on the error event.
    ASSERT_TRUE(run(session, "document.getElementById('voice-output-dir').value = '';"
                             "document.getElementById('voice-start').click();"));
    auto settled = wait_for(session, "return document.getElementById('voice-start').getAttribute('aria-busy') === "
                                     "'false' && document.getElementById('voice-errors').textContent;");
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(*settled, "recording: Failed to create the recording output folder: the folder name is empty\n");

    ASSERT_TRUE(session.remove());
    EXPECT_EQ(session.wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace orvia::webdriver
