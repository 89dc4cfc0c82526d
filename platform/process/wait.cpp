/*
 * Waits for a child's exit inside a coroutine by watching a duplicate of its pidfd, with try_wait
 * as the sole source of the status.
 */
#include "platform/process/wait.hpp"

#include "platform/text/io_error.hpp"

#include <fcntl.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvia::process {

boost::asio::awaitable<Result<ExitStatus>> wait_exit(boost::asio::any_io_executor executor, Child& child) {
    namespace asio = boost::asio;
    // An exit already known is returned without touching the descriptor. The outer result holds an
    // error, the inner optional is empty while the child runs.
    if (auto done = child.try_wait(); !done || *done) {
        if (!done) co_return fail(done.error());
        co_return **done;
    }
    // A copy of the pidfd, so that the stream can close its own.
    const int watched = ::fcntl(child.pidfd().fd(), F_DUPFD_CLOEXEC, 3);
    if (watched < 0) co_return fail(text::io_error_text(errno));
    asio::posix::stream_descriptor stream(executor, watched);
    for (;;) {
        boost::system::error_code error;
        co_await stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, error));
        // An interrupted wait falls through to try_wait and, if the child still runs, waits again.
        if (error && error != asio::error::interrupted) co_return fail(error.message());
        auto done = child.try_wait();
        if (!done) co_return fail(done.error());
        if (*done) co_return **done;
    }
}

}  // namespace orvia::process
