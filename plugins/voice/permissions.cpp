/*
 * Answers whether the microphone and system audio can be captured by asking the audio layer about
 * its devices, and starts the sound settings program. The capture probe builds on the simpler
 * support check and goes one step further by creating a capture, which is dropped on return. No
 * answer is kept between calls.
 */
#include "plugins/voice/permissions.hpp"

#include "libs/log-setup/log.hpp"
#include "plugins/voice/system_audio/linux.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

namespace orvia::voice {

namespace {
constexpr const char* TARGET = "voice::commands";

// A program named by path, or found on PATH, as the process starter looks it up.
bool installed(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    // The fallback list serves only an unset PATH. A PATH that is set but empty counts as one
    // empty folder, the current directory.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        std::size_t colon = rest.find(':');
        // Without a colon the length is npos, so the last folder is the whole rest.
        std::string_view folder = rest.substr(0, colon);
        std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        struct stat info;
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}
}  // namespace

bool microphone_available() { return !audio::input_sources().empty(); }

bool request_microphone_access(int checks, std::chrono::milliseconds interval) {
    // Blocks the calling thread: 5 checks at 200 ms take about a second to fail. With checks at 0
    // or below the answer is false without asking.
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
        ORVIA_DEBUG(TARGET, "[voice_cmd] System audio permission probe failed before stream startup: {}",
                    probe.error().message);
        return false;
    }
    return true;
}

Result<void> open_settings(const shell::opener::Opener& opener, const VoiceSettings& settings, SettingsPane pane) {
    const auto& args = pane == SettingsPane::Microphone ? settings.microphone_settings_args
                                                        : settings.audio_capture_settings_args;
    const std::string& program = settings.settings_program;
    std::string failure;
    // Looked up before launching, so a missing program gets its own message instead of a general
    // start failure.
    if (!installed(program)) {
        failure = fmt::format("Failed to open the sound settings: {} is not installed", program);
    } else if (auto started = opener.launch(args); !started) {
        failure = fmt::format("Failed to open the sound settings: {} could not be started: {}", program,
                              started.error().message);
    } else {
        return {};
    }
    ORVIA_WARN(TARGET, "[voice_cmd] {}", failure);
    return fail(std::move(failure));
}

}  // namespace orvia::voice
