#pragma once
// The whole-write loop: calls of at most INT_MAX bytes, EINTR repeated, and a call that takes
// nothing ends the writing with "failed to write whole buffer".

#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

FileResult<void> write_all(int fd, std::string_view bytes);

}  // namespace orvia::files
