#pragma once
// A GInputStream over a byte range of an open file, for scheme responses. The engine reads it
// asynchronously in small pieces (8 KiB); a worker thread per piece would cost more than the
// piece itself, so the file is read on GIO's worker threads one block (256 KiB) at a time and
// the pieces are handed out of that block on the caller's loop. The file itself is never read
// on the loop's thread, and one block is all a stream holds.
//
// The engine passes every piece on to the page's process without waiting for it, so a reader
// faster than the page would pile the file up in the engine's queue. With a `Pacer`, each block
// is read only once the pacer has said that all but the last block handed out have arrived.

#include "platform/shell/context.hpp"

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace orvia::shell {

constexpr std::size_t FILE_STREAM_BLOCK = 256 * 1024;

// Calls `arrived` (on the stream's loop) once everything handed out so far has reached the
// reader's end; it may call it later or never, never inside the call itself.
using Pacer = std::function<void(std::function<void()> arrived)>;

GInputStream* file_body_stream_new(std::shared_ptr<const FileBody> body, Pacer pacer = {});

}  // namespace orvia::shell
