#pragma once
// The one place that includes Asio for the shell's public headers. g++ 12 needs <utility>
// before the Asio headers.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvia::shell {
namespace asio = boost::asio;
}  // namespace orvia::shell
