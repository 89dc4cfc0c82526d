#include "platform/shell/gtk/file_stream.hpp"

#include "platform/base/hand_off.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvia::shell {
namespace {

struct FileBodyStream {
    GInputStream parent;
    std::shared_ptr<const FileBody>* body;  // none once closed
    std::uint64_t position;                 // of the next byte handed out, within the body
    char* block;                            // FILE_STREAM_BLOCK bytes, made on the first read
    std::size_t block_from, block_to;       // the part of `block` not handed out yet
    Pacer* pacer;                           // none without pacing
    bool pacing;                            // the pacer has not answered yet
    GTask* waiting;                         // a read held until it does
};

struct FileBodyStreamClass {
    GInputStreamClass parent_class;
};

GType file_body_stream_get_type();
G_DEFINE_TYPE(FileBodyStream, file_body_stream, G_TYPE_INPUT_STREAM)

FileBodyStream* self_of(gpointer stream) {
    return G_TYPE_CHECK_INSTANCE_CAST(stream, file_body_stream_get_type(), FileBodyStream);
}

// GIO runs one operation on a stream at a time, but on the thread it picks (the loop, our fill
// worker, its own worker for a close) and hands the stream on through its own locks: each
// operation takes the stream's state over from the one before and hands it on when done.
class Turn {
public:
    explicit Turn(const FileBodyStream* self) : m_self(self) { taken_over(m_self); }
    ~Turn() { handed_over(m_self); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    const FileBodyStream* m_self;
};

std::uint64_t left_of(const FileBodyStream* self) {
    const std::uint64_t length = (*self->body)->length;
    return length - std::min(self->position, length);
}

// Hands out what the block holds, up to `count`.
gsize from_block(FileBodyStream* self, void* buffer, gsize count) {
    const gsize n = std::min<gsize>(count, self->block_to - self->block_from);
    std::memcpy(buffer, self->block + self->block_from, n);
    self->block_from += n;
    self->position += n;
    return n;
}

// One pread of at most `count` bytes at the current position; 0 at the end (or when the file
// shrank), -1 with `error` set.
gssize read_file(FileBodyStream* self, void* into, gsize count, GCancellable* cancellable, GError** error) {
    const FileBody& body = **self->body;
    const gsize want = static_cast<gsize>(std::min<std::uint64_t>(count, left_of(self)));
    if (want == 0) return 0;
    for (;;) {
        if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
        const ssize_t got = ::pread(body.fd.get(), into, want, static_cast<off_t>(body.offset + self->position));
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        const int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "reading the file: %s", g_strerror(code));
        return -1;
    }
}

// Blocking reads (nobody on the loop makes them): straight into the caller's buffer.
gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    FileBodyStream* self = self_of(stream);
    const Turn turn(self);
    if (!self->body) return 0;
    if (self->block_from < self->block_to) return static_cast<gssize>(from_block(self, buffer, count));
    const gssize got = read_file(self, buffer, count, cancellable, error);
    if (got > 0) self->position += static_cast<std::uint64_t>(got);
    return got;
}

struct PendingRead {
    void* buffer;
    gsize count;
};

// On a worker: the next block from the file, then the caller's part of it.
void fill_block(GTask* task, gpointer stream, gpointer data, GCancellable* cancellable) {
    FileBodyStream* self = self_of(stream);
    taken_over(self);
    const auto* pending = static_cast<const PendingRead*>(data);
    GError* error = nullptr;
    const gssize got = read_file(self, self->block, FILE_STREAM_BLOCK, cancellable, &error);
    if (got < 0) {
        handed_over(self);
        return g_task_return_error(task, error);
    }
    self->block_from = 0;
    self->block_to = static_cast<std::size_t>(got);
    const gsize handed = from_block(self, pending->buffer, pending->count);
    // Before the return: the caller's callback may run on the loop before it comes back.
    handed_over(self);
    g_task_return_int(task, static_cast<gssize>(handed));
}

// The next block, after the pacer's answer for the one before the last: at most two blocks
// travel between this stream and the reader's end.
void start_fill(FileBodyStream* self, GTask* task) {
    if (self->pacing) {
        self->waiting = task;
        return;
    }
    handed_over(self);
    g_task_run_in_thread(task, fill_block);
    g_object_unref(task);
    if (!self->pacer) return;
    self->pacing = true;
    GObject* stream = G_OBJECT(g_object_ref(self));
    (*self->pacer)([stream] {
        FileBodyStream* paced = self_of(stream);
        paced->pacing = false;
        if (GTask* next = std::exchange(paced->waiting, nullptr)) start_fill(paced, next);
        g_object_unref(stream);
    });
}

// GIO allows one pending operation per stream, so the block is never touched by two threads.
void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
    FileBodyStream* self = self_of(stream);
    const Turn turn(self);
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_task_set_priority(task, priority);
    if (g_cancellable_is_cancelled(cancellable)) {
        g_task_return_error_if_cancelled(task);
    } else if (!self->body || count == 0 || left_of(self) == 0) {
        g_task_return_int(task, 0);
    } else if (self->block_from < self->block_to) {
        // GTask still completes this on a later turn of the loop, never inside this call.
        g_task_return_int(task, static_cast<gssize>(from_block(self, buffer, count)));
    } else {
        if (!self->block) self->block = static_cast<char*>(g_malloc(FILE_STREAM_BLOCK));
        g_task_set_task_data(task, new PendingRead{buffer, count}, [](gpointer p) { delete static_cast<PendingRead*>(p); });
        return start_fill(self, task);
    }
    g_object_unref(task);
}

gssize read_finish(GInputStream* stream, GAsyncResult* result, GError** error) {
    // The caller reads its buffer, which the worker filled, once this returns.
    taken_over(self_of(stream));
    return g_task_propagate_int(G_TASK(result), error);
}

gssize skip_fn(GInputStream* stream, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    FileBodyStream* self = self_of(stream);
    const Turn turn(self);
    if (!self->body) return 0;
    const auto skipped = std::min<std::uint64_t>(count, left_of(self));
    self->position += skipped;
    self->block_from = std::min<std::size_t>(self->block_to, self->block_from + skipped);
    return static_cast<gssize>(skipped);
}

void release(FileBodyStream* self) {
    delete self->body;
    self->body = nullptr;
    g_free(self->block);
    self->block = nullptr;
    self->block_from = self->block_to = 0;
}

gboolean close_fn(GInputStream* stream, GCancellable*, GError**) {
    FileBodyStream* self = self_of(stream);
    const Turn turn(self);
    release(self);
    return TRUE;
}

void finalize(GObject* object) {
    FileBodyStream* self = self_of(object);
    taken_over(self);
    release(self);
    delete self->pacer;
    G_OBJECT_CLASS(file_body_stream_parent_class)->finalize(object);
}

void file_body_stream_class_init(FileBodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* stream = G_INPUT_STREAM_CLASS(klass);
    stream->read_fn = read_fn;
    stream->read_async = read_async;
    stream->read_finish = read_finish;
    stream->skip = skip_fn;
    stream->close_fn = close_fn;
}

void file_body_stream_init(FileBodyStream* self) {
    self->body = nullptr;
    self->position = 0;
    self->block = nullptr;
    self->block_from = self->block_to = 0;
    self->pacer = nullptr;
    self->pacing = false;
    self->waiting = nullptr;
}

}  // namespace

GInputStream* file_body_stream_new(std::shared_ptr<const FileBody> body, Pacer pacer) {
    auto* stream = static_cast<FileBodyStream*>(g_object_new(file_body_stream_get_type(), nullptr));
    stream->body = new std::shared_ptr<const FileBody>(std::move(body));
    if (pacer) stream->pacer = new Pacer(std::move(pacer));
    return G_INPUT_STREAM(stream);
}

}  // namespace orvia::shell
