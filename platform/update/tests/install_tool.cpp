// Installs an update package into a prefix, for the packaging test:
//   orvia_update_install_tool <package.tar.gz> <prefix>
#include <iostream>

#include "platform/update/install.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: orvia_update_install_tool <package> <prefix>\n";
        return 2;
    }
    auto installed = orvia::update::install_package(argv[1], argv[2]);
    if (!installed) {
        std::cerr << installed.error().message << "\n";
        return 1;
    }
    return 0;
}
