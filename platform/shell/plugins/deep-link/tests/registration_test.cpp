/*
 * Tests registration against the real xdg-mime, desktop-file-validate and update-desktop-database,
 * all working inside a temporary home. The fixture points the environment at that home and fills a
 * SchemeHandler with the same folders, so what the tools write is what the code reads back. The
 * tests then go through registering, taking back, repairing a stale entry and yielding to an
 * installed launcher, checking both the returned value and the files left on disk. DeepLinkUrls
 * needs no desktop and stands apart from the fixture.
 */
#include "platform/shell/plugins/deep-link/registration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/shell/plugins/support/tests/temp_folder.hpp"

namespace orvia::shell::deep_link {
namespace {

using stock::testing::slurp;
using stock::testing::TempFolder;

// xdg-mime works on the files of a private home: nothing of the real desktop is touched.
class PrivateDesktop : public ::testing::Test {
protected:
    // The environment and the handler must name the same folders: xdg-mime finds its files through
    // the variables, while registration.cpp writes through handler. The system folders are
    // redirected too, so entries installed on the machine cannot answer. The desktop variables are
    // cleared to keep xdg-mime on its generic path.
    void SetUp() override {
        ::setenv("HOME", temp.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (temp / "system").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (temp / "system-config").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("DESKTOP_SESSION");
        ::unsetenv("KDE_FULL_SESSION");
        // The empty braces leave installed_desktop_id unset, so ensure_registered cannot choose a
        // launcher until a test names one.
        handler = {temp / "data" / "applications", "app.orvia-url-handler.desktop", "Talvoro", "/opt/orvia/orvia",
                   {"orvia"}, {}, temp / "config"};
    }
    TempFolder temp;
    SchemeHandler handler;
};

// Follows one scheme through its whole life: unknown, registered, taken back.
TEST_F(PrivateDesktop, RegistersTheSchemeWithTheDesktop) {
    EXPECT_FALSE(is_registered(handler, "orvia").value());
    auto registered = register_schemes(handler);
    ASSERT_TRUE(registered.ok()) << registered.error().message;
    EXPECT_TRUE(is_registered(handler, "orvia").value());
    // A scheme nobody registered is answered with false, not with an error.
    EXPECT_FALSE(is_registered(handler, "other").value());

    const auto entry = handler.applications_folder / handler.desktop_id;
    EXPECT_NE(slurp(entry).find("Exec=/opt/orvia/orvia %u\n"), std::string::npos);
    EXPECT_NE(slurp(entry).find("MimeType=x-scheme-handler/orvia;\n"), std::string::npos);
    // The desktop's own checker reads the entry, which catches format mistakes the two text
    // searches above would miss.
    auto validated = stock::run_program({"desktop-file-validate", entry.string()});
    ASSERT_TRUE(validated.ok());
    EXPECT_EQ(validated->exit_code, 0) << validated->out;
    // Shows that xdg-mime wrote its default into the private config folder, the same file
    // unregister_schemes edits next.
    EXPECT_NE(slurp(temp / "config" / "mimeapps.list").find("x-scheme-handler/orvia=app.orvia-url-handler.desktop"),
              std::string::npos);

    ASSERT_TRUE(unregister_schemes(handler).ok());
    EXPECT_FALSE(is_registered(handler, "orvia").value());
    EXPECT_EQ(slurp(temp / "config" / "mimeapps.list").find("x-scheme-handler/orvia"), std::string::npos)
        << "the default it set is taken back";
    // The second call finds neither the entry nor a default of ours and still succeeds.
    EXPECT_TRUE(unregister_schemes(handler).ok());
}

// Compares the whole file, so a line lost or changed by accident fails too. Only our id under the
// exact key goes: the first line keeps other.desktop, "orvia-x" and "text/plain" stay although
// they name our entry, and the association line disappears because no id is left in it. The entry
// itself was never written here, which unregistering accepts.
TEST_F(PrivateDesktop, UnregisterKeepsTheDefaultsOfOthers) {
    std::filesystem::create_directories(temp / "config");
    stock::testing::spill(temp / "config" / "mimeapps.list",
                          "[Default Applications]\n"
                          "x-scheme-handler/orvia=other.desktop;app.orvia-url-handler.desktop;\n"
                          "x-scheme-handler/orvia-x=app.orvia-url-handler.desktop\n"
                          "text/plain=app.orvia-url-handler.desktop\n"
                          "[Added Associations]\n"
                          "x-scheme-handler/orvia=app.orvia-url-handler.desktop;\n");
    ASSERT_TRUE(unregister_schemes(handler).ok());
    EXPECT_EQ(slurp(temp / "config" / "mimeapps.list"),
              "[Default Applications]\n"
              "x-scheme-handler/orvia=other.desktop;\n"
              "x-scheme-handler/orvia-x=app.orvia-url-handler.desktop\n"
              "text/plain=app.orvia-url-handler.desktop\n"
              "[Added Associations]\n");
}

// What a start does with the desktop's registration, from each state the desktop can be in.
TEST_F(PrivateDesktop, EnsureRegisteredWritesOnlyWhatIsMissingOrStale) {
    handler.installed_desktop_id = "app.orvia.desktop";
    const auto entry = handler.applications_folder / handler.desktop_id;
    const auto launcher = temp / "system" / "applications" / "app.orvia.desktop";
    // The cases are steps in one sequence, not independent: each starts from the desktop and
    // handler the one before left, so reordering or removing one changes what later ones see.
    struct Case {
        const char* name;
        // Puts the desktop into the case's state just before ensure_registered runs. It works by
        // reference on the test's handler and files, so its changes last: after "the program
        // moved" every later entry names /srv/orvia/orvia.
        std::function<void()> arrange;
        Registration expected;
        std::string exec;  // the entry's Exec line afterwards; empty: no entry
    };
    const Case cases[] = {
        {"nothing registered", [] {}, Registration::Written, "Exec=/opt/orvia/orvia %u"},
        {"registered and unchanged", [] {}, Registration::Current, "Exec=/opt/orvia/orvia %u"},
        {"the program moved", [&] { handler.program = "/srv/orvia/orvia"; }, Registration::Written,
         "Exec=/srv/orvia/orvia %u"},
        {"the entry was edited",
         [&] { stock::testing::spill(entry, slurp(entry) + "X-Edited=true\n"); },
         Registration::Written, "Exec=/srv/orvia/orvia %u"},
        {"the installed launcher is installed but not the default",
         [&] {
             // The launcher declares the scheme but our entry is still the named default, so
             // merely being installed must not displace it.
             std::filesystem::create_directories(launcher.parent_path());
             stock::testing::spill(launcher, "[Desktop Entry]\nType=Application\nName=Talvoro\nExec=orvia %U\n"
                                             "MimeType=x-scheme-handler/orvia;\n");
         },
         Registration::Current, "Exec=/srv/orvia/orvia %u"},
        {"the installed launcher is the default",
         [&] {
             // Our entry is deleted first so that the check afterwards can tell that
             // InstalledLauncher wrote none.
             std::filesystem::remove(entry);
             ASSERT_EQ(stock::run_program({"xdg-mime", "default", "app.orvia.desktop", "x-scheme-handler/orvia"})
                           .value().exit_code, 0);
         },
         Registration::InstalledLauncher, ""},
        {"the default names a launcher that is gone",
         [&] { std::filesystem::remove(launcher); }, Registration::Written, "Exec=/srv/orvia/orvia %u"},
    };
    for (const Case& c : cases) {
        // Names the case in each failure, since they all report from the same lines.
        SCOPED_TRACE(c.name);
        c.arrange();
        auto done = ensure_registered(handler);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_EQ(*done, c.expected);
        if (c.exec.empty()) {
            EXPECT_FALSE(std::filesystem::exists(entry));
        } else {
            // The newline makes the whole end of the Exec line count, so a longer command cannot
            // pass.
            EXPECT_NE(slurp(entry).find(c.exec + "\n"), std::string::npos) << slurp(entry);
            EXPECT_TRUE(is_registered(handler, "orvia").value());
        }
    }
}

// A plain install: the launcher is in a system-wide applications folder, named by no
// mimeapps.list, and the desktop's database tool has cached its MimeType line.
TEST_F(PrivateDesktop, ALauncherOnlyTheMimeCacheNamesIsTheHandler) {
    // Here the launcher is the handler only through mimeinfo.cache, without any explicit default.
    // ensure_registered has to recognise that, or each start would put our own entry in front of
    // an installed package.
    handler.installed_desktop_id = "app.orvia.desktop";
    const auto applications = temp / "system" / "applications";
    std::filesystem::create_directories(applications);
    stock::testing::spill(applications / "app.orvia.desktop",
                          "[Desktop Entry]\nType=Application\nName=Talvoro\nExec=orvia %U\n"
                          "MimeType=x-scheme-handler/orvia;\n");
    auto cached = stock::run_program({"update-desktop-database", applications.string()});
    ASSERT_TRUE(cached.ok());
    ASSERT_EQ(cached->exit_code, 0) << cached->out;
    // Checks the setup before the result: without the cache the launcher could not be found and
    // the test would prove nothing.
    ASSERT_NE(slurp(applications / "mimeinfo.cache").find("[MIME Cache]"), std::string::npos);
    auto asked = stock::run_program({"xdg-mime", "query", "default", "x-scheme-handler/orvia"});
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(asked->out, "app.orvia.desktop\n") << "the desktop's own answer";

    auto done = ensure_registered(handler);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(*done, Registration::InstalledLauncher);
    // Neither file may appear, since register_schemes would create the entry and xdg-mime the
    // list.
    EXPECT_FALSE(std::filesystem::exists(handler.applications_folder / handler.desktop_id));
    EXPECT_FALSE(std::filesystem::exists(temp / "config" / "mimeapps.list"));
}

// The valid scheme stands first on purpose: the missing entry shows that all schemes are checked
// before anything is written, not one by one along the way.
TEST_F(PrivateDesktop, RefusesWhatIsNotAScheme) {
    handler.schemes = {"orvia", "bad scheme;"};
    auto registered = register_schemes(handler);
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().message, "not a URL scheme: bad scheme;");
    EXPECT_FALSE(std::filesystem::exists(handler.applications_folder / handler.desktop_id));
}

// The rejected arguments cover different reasons: no colon ("--flag", both paths), another scheme
// ("https"), nothing after the colon ("orvia:") and a scheme that merely begins like ours
// ("orviax").
TEST(DeepLinkUrls, PicksTheArgumentsOfOurSchemesInOrder) {
    const std::vector<std::string> args{"/usr/bin/orvia", "orvia://open/a", "--flag", "https://x.test/",
                                        "ORVIA:second", "orvia:", "orviax://no", "relative/path"};
    EXPECT_EQ(deep_link_urls(args, {"orvia"}), (std::vector<std::string>{"orvia://open/a", "ORVIA:second"}));
    // With no schemes wanted, nothing matches.
    EXPECT_TRUE(deep_link_urls(args, {}).empty());
}

}  // namespace
}  // namespace orvia::shell::deep_link
