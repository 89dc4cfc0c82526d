// orvia-host: the browser native-messaging host. The browser starts it with pipes on standard
// input and output; its arguments (the calling extension's origin) are not read.

#include <csignal>

#include <unistd.h>

#include "native-host/host.hpp"

// Test builds shorten the runtime time-outs; the product keeps the defaults.
#ifndef ORVIA_HOST_TIMEOUT_SCALE_MS
#define ORVIA_HOST_TIMEOUT_SCALE_MS 0
#endif

int main() {
    // A closed standard output must be a write error that ends the loop, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    orvia::native_host::BridgeTimeouts timeouts;
    if constexpr (ORVIA_HOST_TIMEOUT_SCALE_MS > 0) {
        timeouts.connect = std::chrono::milliseconds(ORVIA_HOST_TIMEOUT_SCALE_MS);
        timeouts.read = std::chrono::milliseconds(ORVIA_HOST_TIMEOUT_SCALE_MS);
        timeouts.write = std::chrono::milliseconds(ORVIA_HOST_TIMEOUT_SCALE_MS);
    }
    orvia::native_host::run_host(STDIN_FILENO, STDOUT_FILENO, timeouts);
    return 0;
}
