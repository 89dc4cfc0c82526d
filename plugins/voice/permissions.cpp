#include "plugins/voice/permissions.hpp"

#include "libs/log-setup/log.hpp"
#include "plugins/voice/system_audio/linux.hpp"

#include <thread>

namespace orvia::voice {

namespace {
constexpr const char* k_target = "voice::commands";
}

bool microphone_available() { return !audio::input_sources().empty(); }

bool request_microphone_access(int checks, std::chrono::milliseconds interval) {
    for (int check = 0; check < checks; ++check) {
        if (microphone_available()) return true;
        std::this_thread::sleep_for(interval);
    }
    return false;
}

bool supports_system_audio_capture() {
    auto output = audio::default_output_device();
    return output && !output->monitor_source.empty();
}

bool check_audio_capture_permission() {
    if (!supports_system_audio_capture()) return false;
    auto probe = SystemAudioCapture::create();
    if (!probe) {
        ORVIA_DEBUG(k_target, "[voice_cmd] System audio permission probe failed before stream startup: {}",
                    probe.error().message);
        return false;
    }
    return true;
}

void open_settings(const shell::opener::Opener& opener, const VoiceSettings& settings, SettingsPane pane) {
    const auto& args = pane == SettingsPane::Microphone ? settings.microphone_settings_args
                                                        : settings.audio_capture_settings_args;
    if (auto started = opener.launch(args); !started) {
        ORVIA_WARN(k_target, "[voice_cmd] Could not start the sound settings ({}): {}", settings.settings_program,
                   started.error().message);
    }
}

}  // namespace orvia::voice
