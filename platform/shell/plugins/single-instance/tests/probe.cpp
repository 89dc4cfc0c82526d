// A program that claims the single-instance channel in the folder given as its first argument
// (its socket in $PROBE_SOCKET_FOLDER when that is set, else in the same folder).
// The primary prints "primary", then one JSON line per second launch and "warning: ..." lines,
// until SIGTERM. A second launch hands over its other arguments and its working folder, exits 0.

#include <utility>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/shell/plugins/single-instance/channel.hpp"

using namespace orvia::shell::single_instance;

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    Launch self;
    for (int i = 2; i < argc; ++i) self.args.push_back(argv[i]);
    char cwd[4096];
    self.cwd = ::getcwd(cwd, sizeof cwd) ? cwd : "";

    const char* sockets = std::getenv("PROBE_SOCKET_FOLDER");
    auto outcome = claim_or_forward(InstancePlaces(argv[1], sockets ? sockets : argv[1]), self);
    if (!outcome) {
        std::cerr << outcome.error().message << std::endl;
        return 2;
    }
    if (std::holds_alternative<ForwardedToPrimary>(*outcome)) return 0;

    boost::asio::io_context io;
    auto listener = Listener::start(
        io.get_executor(), std::move(std::get<PrimaryClaim>(*outcome)),
        [](Launch launch) {
            nlohmann::json line{{"args", launch.args}, {"cwd", launch.cwd}};
            std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        },
        [](const std::string& warning) { std::cout << "warning: " << warning << std::endl; },
        std::chrono::milliseconds(500));
    boost::asio::signal_set stop(io, SIGTERM);
    stop.async_wait([&](auto, int) { io.stop(); });
    std::cout << "primary" << std::endl;
    io.run();
    return 0;
}
