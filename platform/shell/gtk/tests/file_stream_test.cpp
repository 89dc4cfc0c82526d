// The file-range stream as the engine reads it: asynchronous pieces from a main loop, giving
// exactly the range's bytes of a real file, across its read-ahead blocks; with a pacer, no more
// than two blocks ahead of what the reader's end has taken.
#include "platform/shell/gtk/file_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

// GIO hands each read's buffer from its worker thread back to the loop through its own,
// uninstrumented synchronisation, which ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() { return "race:libgio-2.0.so\nrace:libglib-2.0.so\n"; }

namespace orvia::shell {
namespace {

constexpr std::size_t PIECE = 8192;  // what the engine asks for

struct Reading {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GInputStream* stream = nullptr;
    char buffer[PIECE];
    std::string got;
    std::string error;
    bool done = false;

    explicit Reading(std::shared_ptr<const FileBody> body, Pacer pacer = {}) {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop = g_main_loop_new(context, FALSE);
        stream = file_body_stream_new(std::move(body), std::move(pacer));
    }
    ~Reading() {
        g_object_unref(stream);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    void start() { g_input_stream_read_async(stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr, on_read, this); }
    // Runs the loop until the stream ends or nothing has happened for a while.
    void run_until_quiet() {
        for (int idle = 0; !done && idle < 50;) {
            if (g_main_context_iteration(context, FALSE)) idle = 0;
            else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reading*>(data);
        GError* error = nullptr;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (n < 0) {
            r->error = error->message;
            g_error_free(error);
        }
        if (n <= 0) {
            r->done = true;
            return;
        }
        r->got.append(r->buffer, static_cast<std::size_t>(n));
        r->start();
    }
};

class FileBodyStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/orvia-file-stream-XXXXXX";
        fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
        for (std::size_t i = 0; i < SIZE; ++i) content += static_cast<char>('a' + i % 26 + (i / 7919) % 3);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    void TearDown() override { ::close(fd); }
    std::shared_ptr<const FileBody> body(std::uint64_t offset, std::uint64_t length) const {
        return std::make_shared<const FileBody>(::dup(fd), offset, length);
    }

    static constexpr std::size_t SIZE = 3 * FILE_STREAM_BLOCK + 1000;
    int fd = -1;
    std::string content;
};

TEST_F(FileBodyStreamTest, ReadsExactlyTheRange) {
    constexpr std::size_t B = FILE_STREAM_BLOCK;
    const struct {
        std::uint64_t offset, length;
        std::size_t expected;  // bytes the stream gives
    } cases[] = {
        {0, SIZE, SIZE},
        {4095, 9000, 9000},           // pieces that do not line up with the range
        {B - 10, B + 20, B + 20},     // across a block boundary of the file
        {100, 2 * B, 2 * B},          // blocks that end inside a piece
        {SIZE - 10, 10, 10},
        {SIZE - 10, 100, 10},         // the file is shorter than the range: it ends early
        {SIZE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        Reading r(body(c.offset, c.length));
        r.start();
        r.run_until_quiet();
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.got, content.substr(c.offset, c.expected));
    }
}

TEST_F(FileBodyStreamTest, WaitsForThePacerBeforeEachFurtherBlock) {
    std::vector<std::function<void()>> asked;  // the pacer's open questions, oldest first
    Reading r(body(0, SIZE), [&](std::function<void()> arrived) { asked.push_back(std::move(arrived)); });
    r.start();
    r.run_until_quiet();
    // The first block is read at once and a question asked; the second waits for its answer.
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.got.size(), FILE_STREAM_BLOCK);
    ASSERT_EQ(asked.size(), 1u);
    for (std::size_t block = 2; !r.done; ++block) {
        ASSERT_LE(block, 5u);
        auto answer = std::move(asked.front());
        asked.erase(asked.begin());
        answer();
        r.run_until_quiet();
        if (!r.done) {
            EXPECT_EQ(r.got.size(), block * FILE_STREAM_BLOCK);
        }
    }
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.got, content);
}

}  // namespace
}  // namespace orvia::shell
