/*
 * Events arrive through the sink as name and payload pairs and are appended in order of arrival
 * under one mutex. The query methods take the same lock and hand back counts or copies, so a test
 * may look while another thread still emits. Waiting sleeps on the condition variable that each
 * new event signals. The two free functions are separate: one loads a WAV file's samples, the
 * other scales such samples to floats.
 */
#pragma once
// Test helpers: an event sink that records what the pipeline emits, and a WAV reader.

#include "platform/shell/json.hpp"
#include "plugins/voice/recording.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace orvia::voice::testing {

class EventRecorder {
public:
    // The sink holds a bare pointer to this recorder, so the recorder must outlive it.
    EventSink sink() {
        return EventSink([this](std::string_view name, shell::JsonValue payload) {
            std::lock_guard guard(m_mutex);
            m_events.emplace_back(std::string(name), std::move(payload));
            m_changed.notify_all();
        });
    }
    std::size_t count(std::string_view name = {}) {
        std::lock_guard guard(m_mutex);
        std::size_t n = 0;
        for (const auto& [event, payload] : m_events) n += name.empty() || event == name;
        return n;
    }
    std::vector<shell::JsonValue> payloads(std::string_view name) {
        std::lock_guard guard(m_mutex);
        std::vector<shell::JsonValue> out;
        for (const auto& [event, payload] : m_events) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard guard(m_mutex);
        std::vector<std::string> out;
        for (const auto& [event, payload] : m_events) out.push_back(event);
        return out;
    }
    bool wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock guard(m_mutex);
        // The condition is tested before the first sleep, so events recorded before the call count
        // too. The result is false if fewer than n were seen by the time-out.
        return m_changed.wait_for(guard, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& [event, payload] : m_events) seen += event == name;
            return seen >= n;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, shell::JsonValue>> m_events;
};

// The samples of a 16-bit PCM WAV file with a 44-byte header.
inline std::vector<std::int16_t> read_wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples;
    // A file that cannot be opened reads as zero bytes and also ends here, with no samples.
    if (bytes.size() < 44) return samples;
    // An odd last byte is dropped: 47 bytes give one sample.
    samples.resize((bytes.size() - 44) / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

inline std::vector<float> as_floats(const std::vector<std::int16_t>& samples) {
    std::vector<float> out;
    out.reserve(samples.size());
    // 32767 becomes 1.0, while -32768 lands just below -1.0.
    for (auto s : samples) out.push_back(static_cast<float>(s) / 32767.0f);
    return out;
}

}  // namespace orvia::voice::testing
