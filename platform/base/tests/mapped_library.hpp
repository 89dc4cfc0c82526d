#pragma once
// For the tests of libraries opened at first use: whether this process has a library mapped.

#include <fstream>
#include <string>
#include <string_view>

namespace orvia::testing {

// True when a mapping's file name begins with `name` ("libcurl", "libz.so.1").
inline bool library_mapped(std::string_view name) {
    const std::string needle = "/" + std::string(name);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace orvia::testing
