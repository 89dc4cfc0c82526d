// The clipboard's file list under a real X server (run inside scripts/virtual-display): a second
// X client, xclip, owns the clipboard with one target, and the command's read goes through the
// GTK backend on the main thread while a worker waits for it.

#include "platform/shell/app.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "plugins/misc/clipboard.hpp"
#include "plugins/misc/tests/child_process.hpp"

#include "platform/shell/plugins/support/tests/temp_folder.hpp"
#include "platform/shell/tests/runtime_owner.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

namespace orvia::misc::testing {
namespace {

using shell::stock::testing::spill;
using shell::stock::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Returns what the command printed, with its error output dropped. A pipe that cannot be opened
// gives an empty string, the same as a command that prints nothing, so a polling caller simply
// tries again.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char chunk[512];
        while (size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
        ::pclose(pipe);
    }
    return out;
}

// One app serves the whole suite, while each test has its own folder and clipboard owner. The
// test's thread plays the main thread: it must keep the loop turning while a worker reads.
class X11Clipboard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(shell::testing::own_async_runtime(shell::RuntimeOptions{2}));
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/virtual-display";
        ASSERT_EQ(std::system("command -v xclip >/dev/null"), 0) << "xclip is missing (scripts/setup installs it)";
        shell::apply_webkit_environment_defaults();
        auto backend = shell::make_gtk_backend();
        ASSERT_TRUE(backend.ok()) << backend.error().message;
        shell::ShellContext context;
        context.identifier = "app.orvia";
        context.product_name = "Talvoro";
        auto built = shell::Builder().build(std::move(context), std::move(backend).value());
        ASSERT_TRUE(built.ok()) << built.error().message;
        app() = std::make_unique<shell::App>(std::move(built).value());
    }
    // Destroys the app here, not at process exit, when other static objects it may need could
    // already be gone.
    static void TearDownTestSuite() { app().reset(); }
    static std::unique_ptr<shell::App>& app() {
        static std::unique_ptr<shell::App> the_app;
        return the_app;
    }

    // Runs the toolkit's loop and the shell's queue until `done` holds.
    static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto& main = app()->handle().main_thread();
        while (!done()) {
            // Checked only after done() has failed, so a result that arrives in the last round
            // still counts.
            if (std::chrono::steady_clock::now() > deadline) return false;
            main.run_pending();
            // FALSE makes the iteration return at once when there is nothing to do, so the shell's
            // queue keeps getting its turn. The short sleep below stops the loop from spinning
            // while both are idle.
            g_main_context_iteration(nullptr, FALSE);
            if (!g_main_context_pending(nullptr)) g_usleep(2000);
        }
        return true;
    }

    // The command's read, from a worker thread, while this (main) thread runs the loop.
    std::vector<std::string> read_paths() {
        auto handle = app()->handle();
        // The async policy matters: a deferred call would never become ready in the wait below,
        // and would then run on this thread, which has to serve the read.
        auto future = std::async(std::launch::async, [handle] { return read_clipboard_file_paths(handle); });
        EXPECT_TRUE(pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }));
        return future.get();
    }

    // xclip owns the clipboard with `text` under `target` until it is dropped.
    void own_clipboard(const std::string& target, const std::string& text) {
        // Ends the previous xclip before the file it was given is overwritten.
        owner.reset();
        spill(temp / "offer", text);
        // With -quiet xclip stays in the foreground, so the child process held here is the one
        // that owns the clipboard.
        owner.emplace(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                               (temp / "offer").string()});
        ASSERT_TRUE(owner->started());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A started process need not own the clipboard yet, so the offered targets are polled
        // until the wanted one is listed.
        while (output_of("xclip -selection clipboard -o -t TARGETS").find(target) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip never owned the clipboard";
            std::this_thread::sleep_for(20ms);
        }
    }
    // Nothing is escaped here: a name with a space has to be passed already encoded, as in
    // "a%20c.txt".
    std::string uri(const std::string& name) const { return "file://" + (temp / name).string(); }

    TempFolder temp;
    // Declared after the folder, so it is destroyed first and xclip goes before the file it was
    // given.
    std::optional<ChildProcess> owner;
};

TEST_F(X11Clipboard, AUriListGivesItsRegularFilesInOrder) {
    spill(temp / "b.txt", "b");
    spill(temp / "a c.txt", "a");
    std::filesystem::create_directory(temp / "folder");
    // The comment line and the folder must be left out, %20 must become a space, and b.txt stays
    // ahead of "a c.txt" because the list's order is kept, not sorted.
    own_clipboard("text/uri-list", "# two files and a folder\r\n" + uri("b.txt") + "\r\n" + uri("a%20c.txt") +
                                       "\r\n" + uri("folder") + "\r\n");
    EXPECT_THAT(read_paths(), ElementsAre((temp / "b.txt").string(), (temp / "a c.txt").string()));
}

TEST_F(X11Clipboard, TheFileManagersCopiedFilesFormIsReadToo) {
    spill(temp / "copied.txt", "c");
    // In this form the first line is the action, not a path, and lines end in a plain newline with
    // none after the last.
    own_clipboard("x-special/gnome-copied-files", "copy\n" + uri("copied.txt"));
    EXPECT_THAT(read_paths(), ElementsAre((temp / "copied.txt").string()));
}

TEST_F(X11Clipboard, TextIsNeverTakenForFiles) {
    spill(temp / "named.txt", "n");
    // The text is a valid URI of an existing file, so the target it is offered under is the only
    // reason for the empty result.
    own_clipboard("UTF8_STRING", uri("named.txt"));
    EXPECT_THAT(read_paths(), IsEmpty());
    owner.reset();  // nobody owns the clipboard now
    EXPECT_THAT(read_paths(), IsEmpty());
}

}  // namespace
}  // namespace orvia::misc::testing
