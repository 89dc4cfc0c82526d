// A stand-in for the installed program: prints the version file of its own prefix
// (<prefix>/lib/orvia/version, found from its place as the real program finds its resource folder),
// and with --wait answers each line on standard input with the version it read at start.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    std::ifstream file(exe.parent_path().parent_path() / "lib/orvia/version");
    std::string version;
    std::getline(file, version);
    std::cout << version << std::endl;
    if (argc > 1 && std::string(argv[1]) == "--wait")
        for (std::string line; std::getline(std::cin, line);) std::cout << "alive " << version << std::endl;
    return version.empty() ? 1 : 0;
}
