/*
 * Supplies the callbacks of a playback stream that plays only silence, and the signal that tells a
 * waiting thread the device has begun to pull. The two are kept apart: filling a buffer leaves the
 * state untouched, while a pull sets the flag under the mutex a waiter must hold to test it.
 */
#include "plugins/voice/output_warmup.hpp"

#include "libs/log-setup/log.hpp"

#include <cstdint>
#include <cstring>

namespace orvia::voice {

namespace {
template <class T>
void fill_with(std::span<std::byte> buffer, T value) {
    for (std::size_t i = 0; i + sizeof(T) <= buffer.size(); i += sizeof(T)) {
        // Copied as bytes because the buffer need not be aligned for T. A tail shorter than one
        // sample stays as it was.
        std::memcpy(buffer.data() + i, &value, sizeof(T));
    }
}
}  // namespace

void fill_silence(std::span<std::byte> buffer, audio::SampleFormat format) {
    using audio::SampleFormat;
    switch (format) {
        case SampleFormat::U8: fill_with<std::uint8_t>(buffer, 128); return;
        case SampleFormat::U16: fill_with<std::uint16_t>(buffer, 32768); return;
        case SampleFormat::U32: fill_with<std::uint32_t>(buffer, 2147483648u); return;
        case SampleFormat::U64: fill_with<std::uint64_t>(buffer, 9223372036854775808ull); return;
        case SampleFormat::F32: fill_with<float>(buffer, 0.0f); return;
        case SampleFormat::F64: fill_with<double>(buffer, 0.0); return;
        case SampleFormat::I8: case SampleFormat::I16: case SampleFormat::I32: case SampleFormat::I64:
            std::memset(buffer.data(), 0, buffer.size());
            return;
    }
}

void warmup_output_callback(WarmupState&, std::span<std::byte> buffer, audio::SampleFormat format) {
    fill_silence(buffer, format);
}

void warmup_pulled(WarmupState& state) {
    std::lock_guard guard(state.mutex);
    // Later pulls find the flag set and skip the wake-up.
    if (!state.callback_received) {
        state.callback_received = true;
        state.changed.notify_all();
    }
}

void warmup_stream_error_callback(const audio::StreamError& error) {
    ORVIA_WARN("voice::output_warmup", "[voice_cmd] Default output warmup stream reported an error: {}", error.text());
}

}  // namespace orvia::voice
