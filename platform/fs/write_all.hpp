#pragma once
// The whole-write loop: calls of at most INT_MAX bytes, EINTR repeated, and a call that takes
// nothing ends the writing with "failed to write whole buffer".
//
//   std::size_t reached = 0;
//   auto written = files::write_all(fd, bytes, &reached);  // on failure, `reached` bytes went out

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "platform/fs/error.hpp"

namespace orvia::files {

// `written`, when given, holds how many bytes reached the file, on failure too.
FileResult<void> write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// The same at a fixed offset (pwrite), leaving the file position alone.
FileResult<void> pwrite_all(int fd, std::string_view bytes, off_t offset);

}  // namespace orvia::files
