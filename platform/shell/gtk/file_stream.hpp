#pragma once
// A GInputStream over a byte range of an open file, for scheme responses: each read is one
// pread into the caller's buffer, so nothing is held or copied in between. The stream is not
// pollable, so GIO runs every asynchronous read (the engine reads only that way) on a worker
// thread, never on the main loop.

#include "platform/shell/context.hpp"

#include <gio/gio.h>

#include <memory>

namespace orvia::shell {

GInputStream* file_body_stream_new(std::shared_ptr<const FileBody> body);

}  // namespace orvia::shell
