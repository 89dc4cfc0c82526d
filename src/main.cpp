// The process entry of the application.

#include "src/lib.hpp"

#include <csignal>

int main() {
    // A write to a closed pipe or socket fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    orvia_lib::main();
}
