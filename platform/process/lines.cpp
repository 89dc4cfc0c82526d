/*
 * Cuts arriving bytes into lines, keeping the unfinished tail in m_pending between calls. The
 * coroutine feeds each read to the splitter and flushes the tail once the stream ends or fails.
 * Text is converted per delivered line or piece, not per read, since a read may end inside a
 * character.
 */
#include "platform/process/lines.hpp"

#include "platform/text/utf8.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvia::process {

void LineSplitter::feed(std::string_view bytes, const Sink& sink) {
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline;
        const std::size_t room = m_max - m_pending.size();
        // With a bound of 8, ten bytes and a newline go out as eight and two. Exactly eight
        // without a newline also go out at once, so m_pending is below the bound between calls and
        // room is not 0.
        if (take > room || (newline == std::string_view::npos && take == room)) {
            // Over the bound: hand over a full piece and keep going with the rest.
            m_pending.append(bytes.substr(0, room));
            bytes.remove_prefix(room);
            sink(m_pending);
            m_pending.clear();
            continue;
        }
        m_pending.append(bytes.substr(0, take));
        if (newline == std::string_view::npos) return;
        bytes.remove_prefix(newline + 1);
        if (!m_pending.empty() && m_pending.back() == '\r') m_pending.pop_back();
        sink(m_pending);
        m_pending.clear();
    }
}

void LineSplitter::finish(const Sink& sink) {
    if (m_pending.empty()) return;
    sink(m_pending);
    m_pending.clear();
}

boost::asio::awaitable<void> pump_lines(boost::asio::any_io_executor executor, UniqueFd fd,
                                        std::function<void(std::string line)> on_line) {
    namespace asio = boost::asio;
    // The stream closes the descriptor itself, so `fd` must give it up.
    asio::posix::stream_descriptor stream(executor, fd.release());
    LineSplitter splitter;
    const LineSplitter::Sink sink = [&](std::string_view line) { on_line(text::to_utf8_lossy(line)); };
    std::string buffer(PUMP_BUFFER_BYTES, '\0');
    for (;;) {
        boost::system::error_code error;
        const std::size_t got = co_await stream.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        // Bytes come before the error check; the pipe's end is also reported as an error.
        if (got > 0) splitter.feed(std::string_view(buffer.data(), got), sink);
        if (error) break;
    }
    splitter.finish(sink);
}

}  // namespace orvia::process
