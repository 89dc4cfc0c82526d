#pragma once
// What stands on Linux for the platform's capture permissions. The desktop's sound server asks
// an application nothing: a microphone is usable when the server answers and has a source that
// is not a monitor; system audio can be captured when the default output has a monitor. The
// settings panes are the desktop's sound settings program.

#include "platform/shell/plugins/opener/opener.hpp"
#include "plugins/voice/workers.hpp"

#include <memory>

namespace orvia::voice {

bool microphone_available();
// Asks every interval, at most `checks` times (false after the last check and its sleep).
bool request_microphone_access(int checks, std::chrono::milliseconds interval);
bool supports_system_audio_capture();
// The probe: the default output and its monitor can be read; nothing stays open.
bool check_audio_capture_permission();

enum class SettingsPane { Microphone, AudioCapture };
// Starts the sound settings program. A missing or unstartable program is an error the
// interface is shown: "Failed to open the sound settings: pavucontrol is not installed".
Result<void> open_settings(const shell::opener::Opener& opener, const VoiceSettings& settings, SettingsPane pane);

}  // namespace orvia::voice
