// CPU time of the capture pipeline for one second of 48 kHz stereo microphone audio mixed with
// 48 kHz system audio and written to a WAV file, in 10 ms buffers as the audio layer delivers
// them. Goal: under 2 % of one core, i.e. under 20 ms of CPU time per iteration (measured
// about 0.6 ms at 48 kHz and 0.45 ms with resampling to 16 kHz, on a loaded 8-core machine).

#include "plugins/voice/events.hpp"
#include "plugins/voice/recording.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace {

using namespace orvia::voice;

void BM_MixedRecordingSecond(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / ("orvia-voice-bench-" + std::to_string(::getpid()) + ".wav");
    const std::uint32_t rate = static_cast<std::uint32_t>(state.range(0));
    CaptureContext context;
    context.events = orvia::voice::EventSink([](std::string_view, orvia::shell::JsonValue) {});
    context.channels = 2;
    context.input_rate = 48000;
    context.target_rate = rate;
    context.writer = std::make_shared<WavSlot>();
    context.writer->writer.emplace(WavWriter::create(path.string(), rate).value());
    context.meter = std::make_shared<LevelMeter>();
    context.amplitude_event = &orvia::voice::events().recording_amplitude_changed;
    context.error_event = &orvia::voice::events().recording_error;

    std::vector<float> mic(2 * 480), system(480);
    for (std::size_t i = 0; i < 480; ++i) {
        mic[2 * i] = mic[2 * i + 1] = 0.4f * std::sin(2 * 3.14159265f * 440 * static_cast<float>(i) / 48000);
        system[i] = 0.3f * std::sin(2 * 3.14159265f * 1000 * static_cast<float>(i) / 48000);
    }
    for (auto _ : state) {
        for (int buffer = 0; buffer < 100; ++buffer) {
            process_recording_samples(context, mic, SystemSamples{system, 48000});
        }
        // A recording that ran for hours stays far below the size limit; start the file anew.
        if (context.writer->writer->data_bytes() > (1u << 30)) {
            context.writer->writer.emplace(WavWriter::create(path.string(), rate).value());
        }
    }
    static_cast<void>(context.writer->writer->finalize());
    std::filesystem::remove(path);
}
// Recording at the microphone's rate, and dictation-style resampling to 16 kHz.
BENCHMARK(BM_MixedRecordingSecond)->Arg(48000)->Arg(16000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
