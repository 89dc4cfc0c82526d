// What the voice and desktop-services frames already hold: the voice events and error texts,
// the voice session slots, and the sleep-prevention slot the core empties at exit.

#include "src/tests/fixture.hpp"

#include "plugins/misc/power_sleep.hpp"
#include "plugins/voice/events.hpp"
#include "plugins/voice/state.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvia_lib::testing {
namespace {

using Frames = AppFixture;

TEST_F(Frames, VoiceErrorEventsCarryTheReturnedText) {
    build();
    start();
    auto app = handle();
    const auto text = voice::emit_recording_error_and_to_string(
        app, voice::RecordingError(voice::RecordingError::Kind::CreateFile, "permission denied"));
    EXPECT_EQ(text, "Failed to create the recording file: permission denied");
    EXPECT_EQ(voice::emit_speech_error_and_to_string(app, voice::RecordingError::startup_timeout(8000)),
              "Timed out while starting the recording worker after 8000 ms");
    driver().pump();
    ASSERT_EQ(driver().emitted("recording://error").size(), 1u);
    EXPECT_EQ(driver().emitted("recording://error")[0].event.payload, text);
    EXPECT_EQ(driver().emitted("speech://error")[0].event.payload,
              "Timed out while starting the recording worker after 8000 ms");

    voice::emit_recording_state_event(app, voice::RecordingStatus::Stopping, 0);
    EXPECT_EQ(driver().emitted("recording://state-changed")[0].event.payload.dump(),
              R"({"status":"stopping","durationMs":0})");

    // Each worker clears only its own run's slots: a session registered after it keeps its slot.
    auto& state = app.state<voice::VoiceState>();
    state.starting_recording.emplace(voice::RecordingHandle{{}, {}, {}, 3});
    state.active_recording.emplace(voice::RecordingHandle{{}, "/tmp/a.wav", {}, 2});
    state.active_speech.emplace(voice::SpeechHandle{{}, "/tmp/b.wav", {}, 1});
    state.clear_recording_slots(1);
    EXPECT_TRUE(state.starting_recording && state.active_recording && state.active_speech);
    state.clear_recording_slots(2);
    EXPECT_FALSE(state.active_recording);
    EXPECT_TRUE(state.starting_recording);
    state.clear_recording_slots(3);
    EXPECT_FALSE(state.starting_recording);
    state.clear_speech_slot(2);
    EXPECT_TRUE(state.active_speech);
    state.clear_speech_slot(1);
    EXPECT_FALSE(state.active_speech);
}

TEST(PowerSleep, ReleaseAtExitClosesTheInhibitorOnce) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    misc::PowerSleepState state;
    state.blocker.emplace(fds[1]);
    misc::release_on_exit(state);
    EXPECT_FALSE(state.blocker);
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0);
    misc::release_on_exit(state);  // nothing held: nothing to release
    EXPECT_FALSE(state.blocker);
    close(fds[0]);
}

}  // namespace
}  // namespace orvia_lib::testing
