/*
 * Pins the text that io_error_text gives for an errno value: the system's message in English, then
 * the number in brackets. The cases cover known and unknown numbers, a changed process locale and
 * calls from several threads at once.
 */
#include "platform/text/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <thread>
#include <vector>

namespace orvia::text {
namespace {

TEST(IoErrorText, OsMessageThenNumber) {
    const std::pair<int, const char*> cases[] = {
        {ENOENT, "No such file or directory (os error 2)"},
        {ENOTDIR, "Not a directory (os error 20)"},
        {EISDIR, "Is a directory (os error 21)"},
        {EEXIST, "File exists (os error 17)"},
        {EACCES, "Permission denied (os error 13)"},
        {9999, "Unknown error 9999 (os error 9999)"},
    };
    for (const auto& [errnum, text] : cases) EXPECT_EQ(io_error_text(errnum), text);
}

TEST(IoErrorText, StaysInEnglishWhenTheProcessLocaleChanges) {
    // Whatever locale the environment selects (a GUI toolkit does this at start), the text
    // must not change.
    const char* before = std::setlocale(LC_ALL, nullptr);
    // Copied into a string because a later setlocale call may overwrite the storage that the
    // returned pointer refers to.
    const std::string saved = before ? before : "C";
    std::setlocale(LC_ALL, "");
    EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(IoErrorText, SafeFromManyThreads) {
    std::vector<std::thread> threads;
    // Each thread adds only to its own element, so the counters need no lock. Odd and even threads
    // ask for different errors, so a mix-up between concurrent calls lowers a count below 200.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 200; ++i)
                good[t] += io_error_text(t % 2 ? EISDIR : ENOENT) ==
                           (t % 2 ? "Is a directory (os error 21)" : "No such file or directory (os error 2)");
        });
    for (auto& thread : threads) thread.join();
    for (int count : good) EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace orvia::text
