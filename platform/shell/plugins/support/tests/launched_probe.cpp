// Reads the program's path, moves its own folder aside and puts another in its place (as an
// update's swap does), then prints what launched_executable() and own_executable() say.
//   launched_probe <folder> <aside> <replacement>

#include "platform/shell/plugins/support/own_process.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    static_cast<void>(orvia::shell::stock::launched_executable());
    if (std::rename(argv[1], argv[2]) != 0 || std::rename(argv[3], argv[1]) != 0) return 3;
    std::printf("%s\n%s\n", orvia::shell::stock::launched_executable().c_str(),
                orvia::shell::stock::own_executable().c_str());
    return 0;
}
