// The process entry of the application.

#include "src/command_line.hpp"
#include "src/lib.hpp"

#include <csignal>

int main(int argc, char** argv) {
    // A write to a closed pipe or socket fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    orvia_lib::main(orvia_lib::read_command_line(argc, argv));
}
