#pragma once
// A private PulseAudio server for tests: its own runtime folder and socket, null sinks for
// speakers and a test microphone fed by playing into a sink. Starting fails (never skips) when
// the server cannot run. The process's PULSE_SERVER points at it while it lives, so the audio
// layer and the command-line tools (pactl, paplay, parec) all talk to it.

#include "platform/base/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvia::audio::testing {

class PulseServer {
public:
    static Result<std::unique_ptr<PulseServer>> start();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    const std::string& folder() const { return m_folder; }

    // pactl with these arguments; its standard output, or a text with its exit status.
    Result<std::string> pactl(const std::vector<std::string>& args);
    // Loads a module and returns its index.
    Result<std::uint32_t> load_module(const std::string& name, const std::string& arguments);
    Result<void> unload_module(std::uint32_t index);

    // A null sink "name" at `rate` (and its monitor), made the default sink when `make_default`.
    Result<std::uint32_t> add_sink(const std::string& name, std::uint32_t rate, bool make_default,
                                   const std::string& extra = "");
    // A microphone "name": a source that is not a monitor, fed by whatever plays into the sink
    // "<name>-feed" (a null sink at `rate`); made the default source. Returns the source
    // module's index (unloading it unplugs the microphone).
    Result<std::uint32_t> add_microphone(const std::string& name, std::uint32_t rate, const std::string& extra = "");

    // Plays a sine tone of `frequency` Hz at amplitude `amplitude` (mono, `rate`) into `sink`
    // for `seconds`; the player is stopped when the server object goes.
    Result<void> play_tone(const std::string& sink, double frequency, double amplitude, std::uint32_t rate,
                           double seconds = 60);
    // A recorder that keeps a null sink's clock running, so monitors deliver their first samples
    // promptly (a quirk of the null sink's timer).
    Result<void> keep_running(const std::string& monitor);

    // Waits until pactl's `list <kind>` output (the long form, with stream names) satisfies `done`, up to `timeout`.
    bool wait_for_list(const std::string& kind, bool (*done)(const std::string& list, const std::string& needle),
                       const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    static bool contains(const std::string& list, const std::string& needle);
    static bool lacks(const std::string& list, const std::string& needle);

private:
    PulseServer() = default;
    Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& output_path);

    std::string m_folder;
    pid_t m_server = -1;
    std::vector<pid_t> m_children;
};

// Runs a program to its end (bounded by `timeout`), with its standard output captured.
struct RunResult {
    int status = -1;  // the exit status, or -1 when it did not end normally
    std::string output;
};
RunResult run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(20));

// What a test measures of a captured tone: the frequency from rising zero crossings (with a
// little hysteresis) and the root mean square.
double tone_frequency(const std::vector<float>& samples, double sample_rate);
double root_mean_square(const std::vector<float>& samples);

}  // namespace orvia::audio::testing
