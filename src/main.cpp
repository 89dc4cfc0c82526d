// The process entry of the application.

#include "platform/shell/runtime.hpp"
#include "src/command_line.hpp"
#include "src/lib.hpp"

#include <csignal>

namespace {

// Exit signals wait for the loop instead of killing a half-started program. They are blocked
// before any shared library initialises, not only from main: WebKit's allocator starts a thread
// while its library loads, and a thread with the signals open would take them with the default
// action. Threads started from here on inherit the mask.
void block_exit_signals_at_load(int, char**, char**) { orvia::shell::block_exit_signals(); }

}  // namespace

// The executable's pre-initialisers run before the constructors of every shared library.
__attribute__((section(".preinit_array"), used)) static void (*const block_at_load)(int, char**, char**) =
    block_exit_signals_at_load;

int main(int argc, char** argv) {
    // A write to a closed pipe or socket fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    orvia_lib::main(orvia_lib::read_command_line(argc, argv));
}
