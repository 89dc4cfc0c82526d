// The file-range stream as the engine reads it: asynchronous reads from a main loop, each of
// them on a worker thread, giving exactly the range's bytes of a real file.
#include "platform/shell/gtk/file_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

// GIO hands each read's buffer from its worker thread back to the loop through its own,
// uninstrumented synchronisation, which ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() { return "race:libgio-2.0.so\nrace:libglib-2.0.so\n"; }

namespace orvia::shell {
namespace {

struct Reading {
    GMainLoop* loop = nullptr;
    GInputStream* stream = nullptr;
    char buffer[4096];
    std::string got;
    std::string error;
};

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reading*>(data);
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) {
        r->error = error->message;
        g_error_free(error);
    }
    if (n <= 0) return g_main_loop_quit(r->loop);
    r->got.append(r->buffer, static_cast<std::size_t>(n));
    g_input_stream_read_async(r->stream, r->buffer, sizeof r->buffer, G_PRIORITY_DEFAULT, nullptr, on_read, r);
}

TEST(FileBodyStream, ReadsExactlyTheRangeAsynchronously) {
    char name[] = "/tmp/orvia-file-stream-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    std::string content;
    for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    const struct {
        std::uint64_t offset, length;
        std::size_t expected;  // bytes the stream gives
    } cases[] = {
        {0, 20000, 20000},
        {4095, 9000, 9000},   // across buffer boundaries
        {19990, 10, 10},
        {19990, 100, 10},     // the file is shorter than the range: it ends early
        {20000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        Reading r;
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        r.loop = g_main_loop_new(context, FALSE);
        r.stream = file_body_stream_new(std::make_shared<const FileBody>(::dup(fd), c.offset, c.length));
        g_input_stream_read_async(r.stream, r.buffer, sizeof r.buffer, G_PRIORITY_DEFAULT, nullptr, on_read, &r);
        g_main_loop_run(r.loop);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.got, content.substr(c.offset, c.expected));
        g_object_unref(r.stream);
        g_main_loop_unref(r.loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    ::close(fd);
}

}  // namespace
}  // namespace orvia::shell
