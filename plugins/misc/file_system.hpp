#pragma once
// The file-system steps the file commands share, as blocking calls whose errors carry the errno
// (0 for the fixed texts) and the I/O error text that goes into the commands' messages. Every
// path passes the NUL check before a system call sees it. The machinery itself (the file copy,
// the tree copy and removal, locate) is platform/fs's.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/fs/error.hpp"
#include "platform/json/args.hpp"

namespace orvia::misc {

using IoError = files::FileError;
template <class T>
using IoResult = files::FileResult<T>;

using files::fixed_error;
using files::has_nul;
using files::io_error;
using files::nul_error;

// The arguments of the commands that take one path.
struct PathArgs {
    std::string path;
};
ORVIA_JSON_RECORD(PathArgs, path)

// stat(2), links followed.
IoResult<struct stat> status(std::string_view path);
// lstat(2), links not followed.
IoResult<struct stat> link_status(std::string_view path);

}  // namespace orvia::misc
