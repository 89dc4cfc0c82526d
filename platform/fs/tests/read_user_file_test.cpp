/*
 * Checks that a user's file is read whole up to a byte limit, and that missing paths, folders,
 * FIFOs and devices end in a definite error instead of a hang. A fixture gives each test its own
 * folder. The main test walks a table: it makes a node, reads it on another thread with a limited
 * wait, and compares either the content or the error message. A second test checks the error
 * number that travels beside the message.
 */
#include "platform/fs/read_user_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "platform/text/io_error.hpp"

namespace orvia::files {
namespace {

using text::io_error_text;
using text::NOT_A_REGULAR_FILE;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UserFile : public ::testing::Test {
protected:
    UserFile() {
        // The process number and the test name keep runs side by side out of each other's folders.
        folder = fs::temp_directory_path() / ("user-file-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
    }
    // remove_all deletes links themselves and does not follow them, so the link to /dev/zero is
    // harmless here.
    ~UserFile() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(UserFile, ReadsRegularFilesUpToTheBoundAndRefusesTheRest) {
    // An empty `error` marks a case that must succeed; only then is `text` compared.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::size_t bound;
        std::string text;   // expected content, when it reads
        std::string error;  // expected error text otherwise
    };
    const auto write = [](std::string content) {
        // The returned function keeps its own copy of the content, because the parameter is gone
        // by the time the case runs.
        return [content](const fs::path& path) { std::ofstream(path, std::ios::binary) << content; };
    };
    // The bound is inclusive: 64 bytes pass at bound 64 and 65 do not. /dev/zero never ends, so it
    // has to be refused for its kind.
    const Case cases[] = {
        {"small file", write("{\"a\":1}"), 64, "{\"a\":1}", ""},
        {"empty file", write(""), 64, "", ""},
        {"exactly the bound", write(std::string(64, 'x')), 64, std::string(64, 'x'), ""},
        {"one byte over", write(std::string(65, 'x')), 64, "", file_too_large_text(64)},
        {"missing", [](const fs::path&) {}, 64, "", io_error_text(ENOENT)},
        {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 64, "",
         std::string(NOT_A_REGULAR_FILE)},
        {"link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }, 64, "",
         std::string(NOT_A_REGULAR_FILE)},
        {"folder", [](const fs::path& path) { fs::create_directory(path); }, 64, "", io_error_text(EISDIR)},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier nodes stay in the folder, so the counter gives each case an unused name.
        const fs::path path = folder / ("file" + std::to_string(index++));
        c.make(path);
        // A read that blocks is the fault itself: run it aside and bound the wait.
        auto pending = std::async(std::launch::async, [&] { return read_user_file(path, c.bound); });
        if (pending.wait_for(10s) != std::future_status::ready) {
            // Without O_NONBLOCK this open could itself wait for a reader. The thread must be let
            // go before the loop continues: it uses `path` by reference, and the destructor of a
            // future from std::async waits for its task.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
            if (writer >= 0) ::close(writer);  // and then to end its read
            pending.wait();
            ADD_FAILURE() << "the read blocked";
            continue;
        }
        auto result = pending.get();
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(*result, c.text);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST_F(UserFile, MissingFileCarriesItsErrorNumber) {
    auto result = read_user_file(folder / "absent", 10);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().errnum, ENOENT);
}

}  // namespace
}  // namespace orvia::files
