#pragma once
// Whole writes to a file descriptor, shared by the writer and extraction.

#include <cstddef>

#include "platform/base/result.hpp"

namespace orvia::zip {

// Retries on EINTR and short writes; a write that accepts nothing is an error.
Result<void> write_all(int fd, const char* data, std::size_t size);

}  // namespace orvia::zip
