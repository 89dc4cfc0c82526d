#pragma once
// Waiting for a child's exit on an Asio executor: the pidfd becomes readable when the child
// ends, then its status is collected. No thread blocks and no SIGCHLD handler is involved.
//
//   auto status = co_await process::wait_exit(executor, child);   // Result<ExitStatus>

#include "platform/process/child.hpp"

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvia::process {

// `child` must stay alive until the wait completes. A child reaped already gives its status.
boost::asio::awaitable<Result<ExitStatus>> wait_exit(boost::asio::any_io_executor executor, Child& child);

}  // namespace orvia::process
