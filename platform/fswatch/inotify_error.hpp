#pragma once
// The text of a failed inotify call, naming the kernel limit behind it.

#include <string>

namespace orvia::fswatch {

// The I/O error text for `errnum`; when creating an instance fails with EMFILE (the instance
// limit, or the process's open-file limit) or adding a watch fails with ENOSPC (the watch
// limit), the limit and its current value are named too.
std::string inotify_error_text(int errnum, bool creating_instance);

}  // namespace orvia::fswatch
