// The file-range stream as the engine reads it: asynchronous pieces from a main loop, giving
// exactly the range's bytes of a real file, across its read-ahead blocks; with a pacer, no more
// than two blocks ahead of what the reader's end has taken.
#include "platform/shell/gtk/file_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvia::shell {
namespace {

using namespace std::chrono_literals;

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
    // Runs the loop until `holds`; false when it did not within `bound`.
    bool run_until(const std::function<bool()>& holds, std::chrono::milliseconds bound = 10s) {
        for (const auto deadline = std::chrono::steady_clock::now() + bound; !holds();) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Runs the loop for `span`, giving what must not happen its chance to.
    void run_for(std::chrono::milliseconds span) {
        run_until([end = std::chrono::steady_clock::now() + span] { return std::chrono::steady_clock::now() >= end; },
                  span + 1s);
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
        ASSERT_TRUE(r.run_until([&] { return r.done; })) << "the stream did not end; " << r.got.size() << " bytes";
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.got, content.substr(c.offset, c.expected));
    }
}

TEST_F(FileBodyStreamTest, WaitsForThePacerBeforeEachFurtherBlock) {
    std::vector<std::function<void()>> asked;  // the pacer's open questions, oldest first
    Reading r(body(0, SIZE), [&](std::function<void()> arrived) { asked.push_back(std::move(arrived)); });
    // How long a block read too early has to show up.
    constexpr auto QUIET = 200ms;
    r.start();
    // The first block is read at once and a question asked; the second waits for its answer.
    ASSERT_TRUE(r.run_until([&] { return r.got.size() >= FILE_STREAM_BLOCK; }))
        << "the first block did not arrive; " << r.got.size() << " bytes";
    r.run_for(QUIET);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.got.size(), FILE_STREAM_BLOCK);
    for (std::size_t block = 2; !r.done; ++block) {
        ASSERT_LE(block, 5u);
        ASSERT_EQ(asked.size(), 1u) << "questions open before block " << block;
        auto answer = std::move(asked.front());
        asked.clear();
        answer();
        const std::size_t expected = std::min(block * FILE_STREAM_BLOCK, SIZE);
        ASSERT_TRUE(r.run_until([&] { return r.done || r.got.size() >= expected; }))
            << "block " << block << " did not arrive; " << r.got.size() << " bytes";
        if (!r.done) {
            r.run_for(QUIET);
            EXPECT_EQ(r.got.size(), expected);
        }
    }
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.got, content);
}

}  // namespace
}  // namespace orvia::shell
