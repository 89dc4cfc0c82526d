/*
 * Asks the kernel, through /proc/self and getcwd, what this process was started with and where it
 * runs; a failed read gives an empty result, not an error.
 */
#include "platform/shell/plugins/support/own_process.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

namespace orvia::shell::stock {

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        // The last argument may lack its closing NUL. Empty arguments are kept: "a\0\0b\0" gives
        // "a", "" and "b".
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string own_executable() {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

const std::string& launched_executable() {
    // Set once, even with several threads calling; an empty first result would stay too.
    static const std::string first = own_executable();
    return first;
}

std::string current_folder() {
    char path[PATH_MAX];
    return ::getcwd(path, sizeof path) ? std::string(path) : std::string();
}

}  // namespace orvia::shell::stock
