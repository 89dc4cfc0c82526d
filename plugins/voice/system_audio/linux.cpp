/*
 * Turns the desktop's output into float samples that another thread pulls at its own pace. A
 * capture is picked first, then consumed to open and start an input stream on the sink's monitor;
 * its callback pushes into a lock-free ring, which the consumer empties from the other side.
 * Errors take a separate path, a mutex-guarded route shared by the callback and the stream object,
 * which holds the latest error until a handler is set.
 */
#include "plugins/voice/system_audio/linux.hpp"

#include "libs/log-setup/log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace orvia::voice {

namespace {
constexpr const char* TARGET = "voice::system_audio::linux";

std::string new_uuid() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(byte(device));
    // Sets the version and variant bits of a random (version 4) UUID: a b[6] of 0xAB becomes 0x4B,
    // and a b[8] of 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}
}  // namespace

// Both range checks come before the cast because converting a double outside the target's range is
// undefined. In between the fraction is cut: 44100.9 gives 44100.
std::uint32_t sample_rate_u32(double rate) {
    if (!(rate > 0)) return 0;  // NaN too
    if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rate);
}

Result<SystemAudioCapture> SystemAudioCapture::create() {
    auto sink = audio::default_output_device();
    if (!sink) return fail("Failed to get default output device: no default output device");
    if (sink->monitor_source.empty()) return fail("Failed to get output device UID: the output device has no monitor");
    ORVIA_INFO(TARGET, "[voice_cmd] Using the default system audio output device")
        .field("name", sink->name.value_or(sink->id));
    SystemAudioCapture capture;
    capture.m_sink = sink->id;
    capture.m_monitor = sink->monitor_source;
    capture.m_rate = static_cast<double>(sink->config.sample_rate);
    capture.m_uuid = new_uuid();
    return capture;
}

Result<std::unique_ptr<SystemAudioStream>> SystemAudioCapture::stream(SystemAudioCapture capture) {
    std::unique_ptr<SystemAudioStream> stream(new SystemAudioStream());
    stream->m_rate = capture.m_rate;
    stream->m_ring = std::make_unique<SampleRing>(SYSTEM_AUDIO_RING_CAPACITY);
    audio::StreamOptions options;
    options.name = SYSTEM_AUDIO_STREAM_NAME;
    // The ring sits on the heap, so this address stays good in the callback when the owning
    // unique_ptr is moved to the caller.
    SampleRing* ring = stream->m_ring.get();
    // Mono float at the sink's rate: the server mixes down and converts.
    const audio::StreamConfig config{1, sample_rate_u32(capture.m_rate), audio::SampleFormat::F32};
    auto opened = audio::InputStream::open(
        capture.m_monitor, config, options,
        {.data =
             [ring](const audio::SampleBuffer& buffer) {
                 // What does not fit is dropped; no lock, no allocation on this thread.
                 auto samples = buffer.samples<float>();
                 ring->push(samples.data(), samples.size());
             },
         .error =
             [uuid = capture.m_uuid, route = stream->m_errors](const audio::StreamError& error) {
                 ORVIA_WARN(TARGET, "[voice_cmd] System audio stream reported an error: {}", error.text())
                     .field("capture", uuid);
                 // The handler runs with the route locked, so it must not call on_error, which
                 // takes the same non-recursive mutex. Without a handler, a later error replaces
                 // the one already held.
                 std::lock_guard guard(route->mutex);
                 if (route->handler) {
                     route->handler(error);
                 } else {
                     route->pending = error;
                 }
             }});
    if (!opened) return fail(fmt::format("Failed to create aggregate device: {}", opened.error().message));
    stream->m_stream = std::move(opened.value());
    if (auto started = stream->m_stream->play(); !started) {
        return fail(fmt::format("Failed to start device: {}", started.error().message));
    }
    return stream;
}

SystemAudioStream::~SystemAudioStream() { m_stream.reset(); }

void SystemAudioStream::on_error(std::function<void(const audio::StreamError&)> handler) {
    std::lock_guard guard(m_errors->mutex);
    m_errors->handler = std::move(handler);
    if (m_errors->pending && m_errors->handler) {
        m_errors->handler(*m_errors->pending);
        m_errors->pending.reset();
    }
}

std::size_t SystemAudioStream::pop_all(std::vector<float>& out) {
    std::size_t available = m_ring->read_available();
    // What `out` held stays in front: with 100 samples there and 480 in the ring it grows to 580,
    // and the pop writes from index 100. Samples pushed after the count was taken wait for the
    // next call.
    std::size_t start = out.size();
    out.resize(start + available);
    std::size_t popped = m_ring->pop(out.data() + start, available);
    out.resize(start + popped);
    return popped;
}

bool SystemAudioStream::wait_for_first_samples(std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> thrown_away;
    for (;;) {
        // The deadline is checked before the ring, so a timeout of 0 gives false even with samples
        // waiting.
        if (std::chrono::steady_clock::now() - start >= timeout) return false;
        thrown_away.clear();
        if (pop_all(thrown_away) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace orvia::voice
