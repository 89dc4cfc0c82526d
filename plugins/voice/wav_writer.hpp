#pragma once
// A PCM WAV file of 16-bit integer samples, written as it grows: the 44-byte header goes out
// at creation with zero sizes (so a file that never gets a sample is a valid empty WAV once
// finalised), samples are buffered, finalize() writes the sizes and flushes. Errors are the
// system's texts, "No space left on device (os error 28)".

#include "platform/base/result.hpp"
#include "platform/fs/descriptor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::voice {

class WavWriter {
public:
    // A data chunk larger than this cannot be described by the header's 32-bit sizes.
    static constexpr std::uint64_t MAX_DATA_BYTES = 0xFFFFFFFFull - 36;
    // What an append past the limit answers: the file is whole, it just cannot grow.
    static constexpr std::string_view LIMIT_REACHED = "WAV file size limit reached (4 GiB)";

    // Replaces a file of that name. `max_data_bytes` is the format's limit unless a test asks
    // for less.
    static Result<WavWriter> create(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels = 1,
                                    std::uint64_t max_data_bytes = MAX_DATA_BYTES);
    // Fails (with the EEXIST text) when the name is taken, links included.
    static Result<WavWriter> create_new(const std::string& path, std::uint32_t sample_rate,
                                        std::uint64_t max_data_bytes = MAX_DATA_BYTES);
    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    ~WavWriter();  // closes without finalising

    Result<void> append(std::int16_t sample);
    // Writes the sizes and flushes. When a write failed, before or in this last flush, the file
    // is cut back to the bytes that reached it and the header describes those, then the write's
    // error is returned: the file is a valid WAV of what it holds, never one that claims more
    // (or, after a failed last flush, nothing). A full disk is cut back the same way but is no
    // failure: what reached the file is the recording.
    Result<void> finalize();
    std::uint64_t data_bytes() const { return m_data_bytes + m_buffer.size(); }
    // The first failed write's text; every later append repeats it.
    const std::optional<std::string>& failure() const { return m_failure; }
    // The file cannot grow, and no write failed: at the size limit every sample before the
    // refused one is in the file (or in the buffer finalize() writes out); on a full disk every
    // whole sample that reached the file.
    bool full() const { return m_full || m_disk_full.has_value(); }
    // The file system had no room (ENOSPC, EDQUOT); every later append answers its text.
    bool disk_full() const { return m_disk_full.has_value(); }

private:
    WavWriter() = default;
    static Result<WavWriter> open(const std::string& path, int flags, std::uint32_t sample_rate, std::uint16_t channels,
                                  std::uint64_t max_data_bytes);
    Result<void> flush();

    files::Descriptor m_fd;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_data_bytes = 0;  // written to the file so far
    std::optional<std::string> m_failure;  // the first failed write; later appends repeat it
    std::optional<std::string> m_disk_full;  // the full disk's text, in place of a failure
    std::uint64_t m_max_data_bytes = MAX_DATA_BYTES;
    bool m_full = false;
};

}  // namespace orvia::voice
