#pragma once
// Reading a child's output line by line.
//
// LineSplitter cuts a byte stream into lines: a line ends at "\n", which is removed with one
// "\r" directly before it; the last line without "\n" is delivered at the end. A line longer
// than the bound is delivered in pieces of the bound, so that a child cannot make us hold an
// endless line.
//
// pump_lines reads a pipe to its end on an Asio executor and hands every line, as UTF-8 with
// invalid sequences replaced by U+FFFD, to a callback. It keeps draining whatever the callback
// does with the lines, so the child never blocks on (or dies of) a pipe nobody reads.
//
//   executor.spawn(process::pump_lines(executor, child.take_stdout(), [](std::string line) {
//       ORVIA_INFO("gateway::stdout", "{}", line);
//   }));

#include "platform/process/child.hpp"

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvia::process {

inline constexpr std::size_t MAX_LINE_BYTES = 1024 * 1024;
inline constexpr std::size_t PUMP_BUFFER_BYTES = 8 * 1024;

class LineSplitter {
public:
    using Sink = std::function<void(std::string_view line)>;
    explicit LineSplitter(std::size_t max_line = MAX_LINE_BYTES) : m_max(max_line) {}

    void feed(std::string_view bytes, const Sink& sink);
    // The unfinished last line, if any.
    void finish(const Sink& sink);

private:
    std::size_t m_max;
    std::string m_pending;
};

// Reads `fd` (a pipe's read end) until its end or a read error, then closes it.
boost::asio::awaitable<void> pump_lines(boost::asio::any_io_executor executor, UniqueFd fd,
                                        std::function<void(std::string line)> on_line);

}  // namespace orvia::process
