/*
 * Wraps stat and lstat so that a path with an embedded NUL is refused before c_str() could cut it
 * short, and a failed call comes back as an error built from its errno.
 */
#include "plugins/misc/file_system.hpp"

#include <cerrno>

namespace orvia::misc {

IoResult<struct stat> status(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    struct stat info {};
    if (::stat(std::string(path).c_str(), &info) != 0) return fail(io_error(errno));
    return info;
}

IoResult<struct stat> link_status(std::string_view path) {
    if (has_nul(path)) return fail(nul_error());
    struct stat info {};
    if (::lstat(std::string(path).c_str(), &info) != 0) return fail(io_error(errno));
    return info;
}

}  // namespace orvia::misc
