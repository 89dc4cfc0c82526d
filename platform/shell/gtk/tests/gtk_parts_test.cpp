// The parts of the GTK backend that need no display: accelerator keys, tray icon files, the
// environment defaults and the backend choice.
#include "platform/shell/backend.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/gtk_keys.hpp"
#include "platform/shell/gtk/menu_bar.hpp"
#include "platform/shell/gtk/tray_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace orvia::shell {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) environment variables for one test and puts them back.
class EnvGuard {
public:
    // Saves a variable's value the first time it is named, so repeated calls still restore the
    // original. The environment test sets GDK_BACKEND three times and gets back what was there
    // before the first.
    void set(const char* name, std::optional<std::string> value) {
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name);
            // Copied into a string because the pointer from getenv may not survive the setenv
            // below. No value means the variable was unset, which differs from empty.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // Variables changed by the code under test are restored only if the test named them through
    // set() first.
    std::map<std::string, std::optional<std::string>> m_saved;
};

struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp writes the final name over the Xs, so it needs a modifiable string. The folder
        // it makes is open to its owner alone.
        std::string pattern = (fs::temp_directory_path() / "orvia-gtk-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

TEST(GtkKeys, AcceleratorsBecomeGdkChords) {
    struct Case {
        const char* text;
        unsigned keyval;
        unsigned modifiers;
    };
    // Letters are expected as the lower-case key even with Shift, which appears just in the
    // modifier mask: Shift+K is GDK_KEY_k with GDK_SHIFT_MASK. Enter maps to the Return key.
    const Case cases[] = {
        {"CmdOrCtrl+Shift+K", GDK_KEY_k, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"CmdOrCtrl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
        {"Alt+Enter", GDK_KEY_Return, GDK_MOD1_MASK},
        {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
        {"F5", GDK_KEY_F5, 0},
        {"Ctrl+F12", GDK_KEY_F12, GDK_CONTROL_MASK},
        {"Shift+Up", GDK_KEY_Up, GDK_SHIFT_MASK},
        {"CmdOrCtrl+7", GDK_KEY_7, GDK_CONTROL_MASK},
    };
    for (const auto& c : cases) {
        auto accelerator = parse_accelerator(c.text);
        ASSERT_TRUE(accelerator) << c.text;
        auto chord = gtk_keys::keyval_of(*accelerator);
        ASSERT_TRUE(chord) << c.text;
        EXPECT_EQ(chord->keyval, c.keyval) << c.text;
        EXPECT_EQ(chord->modifiers, c.modifiers) << c.text;
    }
}

// One menu's labels in order: each gets the first letter not taken by the ones before it.
TEST(MenuBar, MnemonicsAreTheFirstFreeLetterOfEachLabel) {
    struct Case {
        std::vector<std::string> labels;
        std::vector<std::string> marked;
    };
    // In the third row Cut takes c, so Copy falls to o; Paste takes p, and Close skips c and gets
    // l. A digit can be marked as well. A literal underscore is doubled, since GTK reads a single
    // one as the mnemonic mark.
    const Case cases[] = {
        {{"Talvoro", "Edit", "View", "Window", "Help"}, {"_Talvoro", "_Edit", "_View", "_Window", "_Help"}},
        {{"About Talvoro", "Check for Updates...", "Settings...", "Hide Talvoro", "Quit Talvoro"},
         {"_About Talvoro", "_Check for Updates...", "_Settings...", "_Hide Talvoro", "_Quit Talvoro"}},
        {{"Cut", "Copy", "Paste", "Close"}, {"_Cut", "C_opy", "_Paste", "C_lose"}},   // case-insensitive
        {{"snake_case", "s_"}, {"_snake__case", "s__"}},                                   // underscores stay literal
        {{"...", "Éditer", "été"}, {"...", "_Éditer", "é_té"}},                            // no letter; UTF-8 letters
        {{"a", "A", "1"}, {"_a", "A", "_1"}},                                               // nothing left: no mnemonic
    };
    for (const auto& c : cases) {
        // Fresh for each menu and carried from label to label, so the order of the labels decides
        // who gets a letter.
        std::set<gunichar> taken;
        for (size_t i = 0; i < c.labels.size(); ++i)
            EXPECT_EQ(menu_bar::with_mnemonic(c.labels[i], taken), c.marked[i]) << c.labels[i];
    }
}

TEST(TrayIcons, WrittenAsPngInAPrivateRuntimeFolder) {
    // Declared before the guard, so it is destroyed after it: the variable is restored first, then
    // the folder it named is deleted.
    TempFolder runtime;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path.string());
    // Rows of different lengths in bytes than in pixels, and alpha: a wrong stride or channel
    // order shows in the decoded pixels.
    Image image{3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}};
    // The id holds a slash and a parent step, which must not lead the file out of the folder; the
    // parent and file name checks below cover that.
    auto first = tray_icons::write_icon("main/../x", image);
    ASSERT_TRUE(first) << first.error().message;
    auto second = tray_icons::write_icon("main/../x", image);
    ASSERT_TRUE(second);
    EXPECT_NE(first.value(), second.value()) << "hosts cache icons by path";
    EXPECT_EQ(fs::path(first.value()).parent_path(), runtime.path / "app.orvia");
    EXPECT_EQ(fs::path(first.value()).filename().string().find('/'), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((runtime.path / "app.orvia").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ifstream png(first.value(), std::ios::binary);
    // A PNG file starts with an eight-byte signature whose second to fourth bytes are the letters
    // PNG.
    char signature[8] = {};
    png.read(signature, 8);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");

    GError* error = nullptr;
    GdkPixbuf* decoded = gdk_pixbuf_new_from_file(first.value().c_str(), &error);
    ASSERT_TRUE(decoded) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(decoded), 3);
    EXPECT_EQ(gdk_pixbuf_get_height(decoded), 2);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(decoded));
    std::vector<std::uint8_t> pixels;
    for (int row = 0; row < 2; ++row) {
        // Rows are copied one at a time because the decoder may pad them: the stride can exceed
        // the 12 bytes that three RGBA pixels take.
        const guchar* at = gdk_pixbuf_get_pixels(decoded) + row * gdk_pixbuf_get_rowstride(decoded);
        pixels.insert(pixels.end(), at, at + 3 * 4);
    }
    g_object_unref(decoded);
    // Colours must survive under any alpha: the pixel 0, 0, 255, 0 is fully transparent and still
    // has to keep its blue.
    EXPECT_EQ(pixels, image.rgba);

    tray_icons::remove_icon(first.value());
    EXPECT_FALSE(fs::exists(first.value()));
    tray_icons::remove_icon(second.value());

    // Two by two pixels need 16 bytes, and this image has 3.
    EXPECT_FALSE(tray_icons::write_icon("main", Image{2, 2, {1, 2, 3}}));  // wrong byte count
}

TEST(TrayIcons, IconsOfEndedProgramsAreRemovedByTheNextWriter) {
    TempFolder runtime;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path.string());
    // Yields a process id that has just ended. The child leaves through _exit, so it runs no
    // destructors and does not delete the parent's folder.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    // Until it is reaped, an ended child still holds its process id and can look alive.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path folder = runtime.path / "app.orvia";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    // The parent process is sure to differ from this one, so its icons stand for those of another
    // running program.
    const std::string gone = std::to_string(ended), alive = std::to_string(::getppid());
    // The process id is the second number from the end, so an id with hyphens, as in tray-a-b,
    // does not confuse it. Unfinished .partial files go too.
    const std::vector<std::string> removed = {"tray-main-" + gone + "-0.png", "tray-a-b-" + gone + "-3.png",
                                              "tray-main-" + gone + "-1.png.partial"};
    // Kept because the process is alive, the last number is missing, the prefix is another one, or
    // the process id has a letter in front.
    const std::vector<std::string> kept = {"tray-main-" + alive + "-0.png", "tray-" + gone + ".png",
                                           "notes-" + gone + "-0.png", "tray-main-x" + gone + "-0.png"};
    for (const auto& name : removed) std::ofstream(folder / name) << "x";
    for (const auto& name : kept) std::ofstream(folder / name) << "x";

    // Writing an icon is what triggers the clean-up; there is no separate call for it.
    auto written = tray_icons::write_icon("main", Image{1, 1, {1, 2, 3, 4}});
    ASSERT_TRUE(written) << written.error().message;
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::exists(written.value()));
}

TEST(TrayIcons, RefusesAFolderOthersCanWrite) {
    TempFolder runtime;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path.string());
    // The mode is set by a chmod afterwards because the umask would usually take the write bits
    // for others off a new folder.
    fs::create_directory(runtime.path / "app.orvia");
    ::chmod((runtime.path / "app.orvia").c_str(), 0777);
    auto folder = tray_icons::runtime_folder();
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().message.find("not a private folder"), std::string::npos);
}

TEST(GtkEnvironment, DefaultsOnlyWhereTheUserSetNothing) {
    EnvGuard env;
    env.set("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    env.set("GDK_BACKEND", std::nullopt);
    env.set("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", std::nullopt);
    // GStreamer prefers this name to the plain GST_PLUGIN_PATH, so it is cleared to let the plain
    // one count.
    env.set("GST_PLUGIN_PATH_1_0", std::nullopt);
    env.set("GST_PLUGIN_PATH", "/theirs");
    // Just has to be set; this test opens no display.
    env.set("DISPLAY", ":77");
    apply_webkit_environment_defaults();
    apply_webkit_environment_defaults();  // once is enough: no folder twice
    // The media source's plugin folder, in front of the user's.
    const std::string plugins = std::getenv("GST_PLUGIN_PATH");
    EXPECT_TRUE(plugins.ends_with("/lib/orvia/gstreamer-1.0:/theirs")) << plugins;
    // First and last colon are the same one, so the path has exactly two folders even after two
    // calls.
    EXPECT_EQ(plugins.find(':'), plugins.rfind(':')) << plugins;
    EXPECT_TRUE(std::filesystem::exists(plugins.substr(0, plugins.find(':')) + "/libgstorviaasset.so")) << plugins;
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
    EXPECT_STREQ(std::getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS"), "asset");  // the media player's asset: URLs

    // Values that are already set must come through unchanged, even those that differ from the
    // defaults.
    env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "0");
    env.set("GDK_BACKEND", "wayland");
    env.set("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "asset,foo");
    apply_webkit_environment_defaults();
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "wayland");
    EXPECT_STREQ(std::getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS"), "asset,foo");

    env.set("GDK_BACKEND", std::nullopt);
    env.set("DISPLAY", std::nullopt);  // Wayland only: no X server to prefer
    apply_webkit_environment_defaults();
    EXPECT_EQ(std::getenv("GDK_BACKEND"), nullptr);
}

TEST(BackendChoice, WithoutADisplayGtkIsAClearError) {
    EnvGuard env;
    // With both display variables gone and no backend named, there is nothing to choose GTK by,
    // and the error has to tell the user the setting that works without a display.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("ORVIA_SHELL_BACKEND", std::nullopt);
    auto backend = make_backend_from_environment();
    ASSERT_FALSE(backend);
    EXPECT_NE(backend.error().message.find("ORVIA_SHELL_BACKEND=headless"), std::string::npos);

    env.set("ORVIA_SHELL_BACKEND", "headless");
    auto headless = make_backend_from_environment();
    ASSERT_TRUE(headless);
    EXPECT_EQ(headless.value()->name(), "headless");
    // No automation without real webviews: the switch is refused, not silently ignored.
    auto automated = make_backend_from_environment({.automation = true});
    ASSERT_FALSE(automated);
    EXPECT_EQ(automated.error().message, "automation needs the gtk shell backend, not `headless`");
}

}  // namespace
}  // namespace orvia::shell
