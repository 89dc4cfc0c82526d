#include "platform/shell/gtk/file_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvia::shell {
namespace {

struct FileBodyStream {
    GInputStream parent;
    std::shared_ptr<const FileBody>* body;  // none once closed
    std::uint64_t position;
};

struct FileBodyStreamClass {
    GInputStreamClass parent_class;
};

GType file_body_stream_get_type();
G_DEFINE_TYPE(FileBodyStream, file_body_stream, G_TYPE_INPUT_STREAM)

FileBodyStream* self_of(GInputStream* stream) {
    return G_TYPE_CHECK_INSTANCE_CAST(stream, file_body_stream_get_type(), FileBodyStream);
}

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    FileBodyStream* self = self_of(stream);
    if (!self->body) return 0;
    const FileBody& body = **self->body;
    const std::uint64_t left = body.length - std::min(self->position, body.length);
    const gsize want = static_cast<gsize>(std::min<std::uint64_t>(count, left));
    if (want == 0) return 0;
    for (;;) {
        if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
        const ssize_t got = ::pread(body.fd, buffer, want, static_cast<off_t>(body.offset + self->position));
        if (got >= 0) {
            // A file that shrank ends the body early.
            self->position += static_cast<std::uint64_t>(got);
            return got;
        }
        if (errno == EINTR) continue;
        const int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "reading the file: %s", g_strerror(code));
        return -1;
    }
}

gssize skip_fn(GInputStream* stream, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    FileBodyStream* self = self_of(stream);
    if (!self->body) return 0;
    const std::uint64_t left = (*self->body)->length - std::min(self->position, (*self->body)->length);
    const auto skipped = std::min<std::uint64_t>(count, left);
    self->position += skipped;
    return static_cast<gssize>(skipped);
}

gboolean close_fn(GInputStream* stream, GCancellable*, GError**) {
    FileBodyStream* self = self_of(stream);
    delete self->body;
    self->body = nullptr;
    return TRUE;
}

void finalize(GObject* object) {
    FileBodyStream* self = G_TYPE_CHECK_INSTANCE_CAST(object, file_body_stream_get_type(), FileBodyStream);
    delete self->body;
    self->body = nullptr;
    G_OBJECT_CLASS(file_body_stream_parent_class)->finalize(object);
}

void file_body_stream_class_init(FileBodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* stream = G_INPUT_STREAM_CLASS(klass);
    stream->read_fn = read_fn;
    stream->skip = skip_fn;
    stream->close_fn = close_fn;
}

void file_body_stream_init(FileBodyStream* self) {
    self->body = nullptr;
    self->position = 0;
}

}  // namespace

GInputStream* file_body_stream_new(std::shared_ptr<const FileBody> body) {
    auto* stream = static_cast<FileBodyStream*>(g_object_new(file_body_stream_get_type(), nullptr));
    stream->body = new std::shared_ptr<const FileBody>(std::move(body));
    return G_INPUT_STREAM(stream);
}

}  // namespace orvia::shell
