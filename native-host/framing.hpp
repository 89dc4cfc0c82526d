#pragma once
// Chrome's native-messaging frames: a 4-byte length in native byte order, then that many bytes
// of UTF-8 JSON. Both directions are limited to 1 MiB.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace orvia::native_host {

inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 1048576;
inline constexpr std::size_t IO_BUFFER_BYTES = 8192;

// Buffered blocking reader over a file descriptor (standard input in the host). Before each
// blocking read it may poll the descriptor for up to `busy_poll`: input that comes within that
// window is read without the process going to sleep and paying a wake-up for it.
class InputReader {
public:
    explicit InputReader(int fd, std::chrono::microseconds busy_poll = {})
        : m_fd(fd), m_busy_poll(busy_poll), m_buffer(IO_BUFFER_BYTES) {}

    // Reads up to `size` bytes, fewer only at end of input. Fails with the I/O error's text.
    Result<std::size_t> read_up_to(char* data, std::size_t size);

private:
    void poll_briefly() const;

    int m_fd;
    std::chrono::microseconds m_busy_poll;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// Buffered blocking writer; a write larger than the free room goes straight through.
class OutputWriter {
public:
    explicit OutputWriter(int fd) : m_fd(fd) { m_buffer.reserve(IO_BUFFER_BYTES); }

    Result<void> write(const char* data, std::size_t size);
    Result<void> flush();

private:
    int m_fd;
    std::vector<char> m_buffer;
};

enum class FrameErrorKind { Io, InvalidData, ResponseTooLarge };

struct FrameError {
    FrameErrorKind kind = FrameErrorKind::Io;
    std::string message;
};

// One request value, or nothing at end of input (also inside a length prefix).
Result<std::optional<nlohmann::json>, FrameError> read_message(InputReader& input);

// Writes one reply frame and flushes it.
Result<void, FrameError> write_message(OutputWriter& output, const nlohmann::json& reply);

// The body rules alone: one JSON value, surrounding whitespace only, at most 127 levels deep.
Result<nlohmann::json, FrameError> parse_message_body(std::string_view body);

}  // namespace orvia::native_host
