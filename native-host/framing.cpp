/*
 * Moves length-prefixed JSON messages over file descriptors. read_message fetches the prefix and
 * then the body through read_up_to and hands the body to parse_message_body; write_message encodes
 * a reply and sends prefix and body through write and flush. Plain I/O failures become a
 * FrameError on the way out. Use one reader for a descriptor throughout, since its buffer may
 * already hold the start of the next frame.
 */
#include "native-host/framing.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include "platform/fs/write_all.hpp"
#include "platform/json/strict.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::native_host {
namespace {

Unexpected<FrameError> io_error(std::string text) {
    return fail(FrameError{FrameErrorKind::Io, std::move(text)});
}

Unexpected<FrameError> invalid_data(std::string text) {
    return fail(FrameError{FrameErrorKind::InvalidData, std::move(text)});
}

}  // namespace

void InputReader::poll_briefly() const {
    // A window of zero turns polling off, and read() does all the waiting.
    if (m_busy_poll.count() <= 0) return;
    const auto until = std::chrono::steady_clock::now() + m_busy_poll;
    do {
        pollfd input{m_fd, POLLIN, 0};
        if (::poll(&input, 1, 0) != 0) return;  // data, end of input or an error: read() tells which
        // A task waiting for this CPU (the writer itself, when it shares it) runs first.
        ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
}

Result<std::size_t> InputReader::read_up_to(char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (m_begin < m_end) {
            const std::size_t take = std::min(size - done, m_end - m_begin);
            std::memcpy(data + done, m_buffer.data() + m_begin, take);
            m_begin += take;
            done += take;
            continue;
        }
        // Large bodies bypass the buffer.
        const bool direct = size - done >= m_buffer.size();
        // The buffer is empty here, so reading straight into the caller's memory keeps the bytes
        // in order. A 4-byte request fills the buffer; one for 10000 bytes goes direct until fewer
        // than 8192 remain.
        char* target = direct ? data + done : m_buffer.data();
        const std::size_t room = direct ? size - done : m_buffer.size();
        poll_briefly();
        const ssize_t n = ::read(m_fd, target, room);
        if (n < 0) {
            // A signal came before any data, so nothing is lost by trying again.
            if (errno == EINTR) continue;
            return fail(text::io_error_text(errno));
        }
        if (n == 0) break;
        if (direct) {
            done += static_cast<std::size_t>(n);
        } else {
            m_begin = 0;
            m_end = static_cast<std::size_t>(n);
        }
    }
    return done;
}

Result<void> OutputWriter::write(const char* data, std::size_t size) {
    if (m_buffer.size() + size > IO_BUFFER_BYTES) {
        // Older bytes must leave first, or a direct write would overtake them. With a 4-byte
        // prefix waiting, a body of 9000 bytes then goes out directly, while one of 8190 (8194
        // together) is buffered after the flush.
        ORVIA_TRY(flush());
        if (size >= IO_BUFFER_BYTES) return files::plain(files::write_all(m_fd, std::string_view(data, size)));
    }
    m_buffer.insert(m_buffer.end(), data, data + size);
    return {};
}

Result<void> OutputWriter::flush() {
    auto written = files::plain(files::write_all(m_fd, std::string_view(m_buffer.data(), m_buffer.size())));
    // Emptied after a failure too, so a later flush does not send the same bytes again.
    m_buffer.clear();
    return written;
}

Result<nlohmann::json, FrameError> parse_message_body(std::string_view body) {
    // A key given twice keeps its last value, as browsers' own JSON readers do.
    auto value = orvia::json::parse_strict(
        body, orvia::json::StrictOptions{.duplicate_keys = orvia::json::DuplicateKeys::LastWins});
    if (!value.ok()) return invalid_data("Native message is not valid JSON: " + value.error().message);
    return std::move(value).value();
}

Result<std::optional<nlohmann::json>, FrameError> read_message(InputReader& input) {
    char prefix[4];
    auto got = input.read_up_to(prefix, sizeof prefix);
    if (!got.ok()) return io_error(got.error().message);
    if (*got < sizeof prefix) return std::optional<nlohmann::json>{};

    std::uint32_t length = 0;
    std::memcpy(&length, prefix, sizeof length);
    // Checked before the body is allocated, because four bytes can claim almost 4 GiB. Exactly
    // 1048576 still passes.
    if (length > MAX_MESSAGE_BYTES) return invalid_data("Native message exceeds the maximum supported size.");

    std::string body(length, '\0');
    got = input.read_up_to(body.data(), body.size());
    if (!got.ok()) return io_error(got.error().message);
    // Once a prefix has announced a body, end of input is an error and no longer a normal finish.
    if (*got < body.size()) return io_error("failed to fill whole buffer");

    auto value = ORVIA_TRY(parse_message_body(body));
    return std::optional<nlohmann::json>{std::move(value)};
}

Result<void, FrameError> write_message(OutputWriter& output, const nlohmann::json& reply) {
    std::string body;
    // dump() throws when a string in the reply is not valid UTF-8.
    try {
        body = reply.dump();
    } catch (const nlohmann::json::exception& error) {
        return invalid_data(std::string("Native response could not be encoded as JSON: ") + error.what());
    }
    // Nothing has been written yet, so after this failure the stream is still at a frame boundary.
    if (body.size() > MAX_MESSAGE_BYTES) {
        return fail(FrameError{FrameErrorKind::ResponseTooLarge,
                               "Native response exceeds the maximum supported size."});
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    char prefix[4];
    std::memcpy(prefix, &length, sizeof prefix);
    auto written = output.write(prefix, sizeof prefix);
    if (written.ok()) written = output.write(body.data(), body.size());
    // A small frame, say 4 + 100 bytes, is still entirely in the buffer here and would not reach
    // the browser without this.
    if (written.ok()) written = output.flush();
    if (!written.ok()) return io_error(written.error().message);
    return {};
}

}  // namespace orvia::native_host
