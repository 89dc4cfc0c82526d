#pragma once
// The output warm-up: a silent playback stream on the default output, so the output is running
// before system audio is read from its monitor.

#include "platform/audio/audio.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>

namespace orvia::voice {

struct WarmupState {
    std::mutex mutex;
    std::condition_variable changed;
    bool callback_received = false;
};

// Silence of each format: 0 for signed and float samples, the midpoint for unsigned ones
// (128, 32768, 2147483648, 9223372036854775808).
void fill_silence(std::span<std::byte> buffer, audio::SampleFormat format);

// Fills with silence.
void warmup_output_callback(WarmupState& state, std::span<std::byte> buffer, audio::SampleFormat format);
// The device's first pull after the stream started: sets callback_received and wakes the
// waiters. Only a pull counts: the server asks a new stream for a first buffer at once, before
// the device plays anything (a null sink behind a long-buffered player adopts the warm-up's
// latency only at its next render).
void warmup_pulled(WarmupState& state);
// Logs at WARN; the start sequence goes on.
void warmup_stream_error_callback(const audio::StreamError& error);

}  // namespace orvia::voice
