/*
 * Checks how an application identifier, the environment and the program's own location turn into
 * folders. The variables belong to the whole process, so each test that changes them does so
 * through a guard object that restores them when the test's scope ends. A resolver reads the
 * environment at each lookup, not when it is constructed, which lets one resolver be checked
 * against several settings in a row.
 */
#include "platform/shell/paths.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <filesystem>
#include <optional>
#include <string>

namespace orvia::shell {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class Environment {
public:
    // An empty optional removes the variable, which is not the same as setting it to an empty
    // string.
    void set(const char* name, std::optional<std::string> value) {
        // Only the first change of a name is saved. A test that sets HOME twice would otherwise
        // restore its own first value instead of the one from before the test.
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name);
            // Copied into a string because the pointer from getenv may stop being valid once the
            // variable is changed.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Also runs when a failed ASSERT returns from the test early, so later tests do not inherit
    // the changes.
    ~Environment() {
        for (auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // An empty value means the variable was not set before and must be removed again.
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(Paths, XdgFoldersOfTheIdentifierWithDefaults) {
    Environment env;
    // Only a name to build expected paths from; the folder is not created.
    fs::path home = fs::temp_directory_path() / "orvia-paths-test";
    env.set("HOME", home.string());
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_CACHE_HOME", std::nullopt);
    PathResolver paths("app.orvia");
    EXPECT_EQ(*paths.app_data_dir(), home / ".local/share/app.orvia");
    EXPECT_EQ(*paths.app_config_dir(), home / ".config/app.orvia");
    EXPECT_EQ(*paths.app_cache_dir(), home / ".cache/app.orvia");
    EXPECT_EQ(*paths.app_log_dir(), home / ".local/share/app.orvia/logs");
    EXPECT_EQ(*paths.auth_file(), home / ".local/share/app.orvia/auth.json");

    env.set("XDG_DATA_HOME", "/xdg/data");
    env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(*paths.app_data_dir(), fs::path("/xdg/data/app.orvia"));
    EXPECT_EQ(*paths.app_config_dir(), home / ".config/app.orvia");
    EXPECT_FALSE(fs::exists(home));  // resolving creates nothing

    EXPECT_FALSE(PathResolver("").app_data_dir());
    // Joined to the configuration folder, this identifier would lead out of it:
    // ".config/../escape" is a folder directly under the home folder.
    EXPECT_FALSE(PathResolver("../escape").app_config_dir());
}

// The base folders every application shares (autostart and URL-handler entries go there).
TEST(Paths, BaseFoldersFollowXdgThenHomeThenThePasswordDatabase) {
    Environment env;
    env.set("HOME", "/home/someone");
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DATA_HOME", "relative/is/ignored");
    const PathResolver paths("app.orvia");
    EXPECT_EQ(*paths.config_home(), fs::path("/home/someone/.config"));
    EXPECT_EQ(*paths.data_home(), fs::path("/home/someone/.local/share"));
    env.set("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(*paths.config_home(), fs::path("/xdg/config"));
    // XDG_DATA_HOME is still relative and so still ignored, which leaves the password database as
    // the only source for the home folder.
    env.set("HOME", std::nullopt);
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*paths.data_home(), fs::path(entry->pw_dir) / ".local/share");
}

TEST(Paths, ResourceFolderIsBesideTheExecutableUnlessOverridden) {
    Environment env;
    env.set("ORVIA_RESOURCE_DIR", std::nullopt);
    auto beside = PathResolver("app.orvia").resource_dir();
    ASSERT_TRUE(beside);
    // The expected folder is derived from the real path of the running test program, so the check
    // holds wherever the test was built.
    EXPECT_EQ(*beside, resource_dir_for_program(fs::read_symlink("/proc/self/exe")));
    env.set("ORVIA_RESOURCE_DIR", "/opt/resources");
    EXPECT_EQ(*PathResolver("app.orvia").resource_dir(), fs::path("/opt/resources"));
    // The folder given to the constructor wins although the variable is still set.
    EXPECT_EQ(*PathResolver("app.orvia", fs::path("/given")).resource_dir(), fs::path("/given"));
    // A relative folder would move with the working folder: refused, from either source.
    env.set("ORVIA_RESOURCE_DIR", "resources");
    auto relative = PathResolver("app.orvia").resource_dir();
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message, "ORVIA_RESOURCE_DIR must be an absolute path, not `resources`");
    EXPECT_FALSE(PathResolver("app.orvia", fs::path("given")).resource_dir());
}

// An installed program finds its resources where a package puts architecture-dependent helpers;
// a build keeps them beside itself.
TEST(Paths, ResourceFolderOfAnInstalledProgramIsItsLibraryFolder) {
    // The rule looks only at the folder directly holding the program. If it is named exactly
    // "bin", the result is its sibling "lib" plus the program's name: /usr/bin/orvia gives
    // /usr/lib/orvia. Otherwise it is that folder itself, so "bin-old" and a "bin" further up the
    // path do not count.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/orvia", "/usr/lib/orvia"},
        {"/usr/local/bin/orvia", "/usr/local/lib/orvia"},
        {"/opt/talvoro/bin/orvia", "/opt/talvoro/lib/orvia"},
        {"/bin/orvia", "/lib/orvia"},
        {"/home/me/orvia/build/default/src/orvia", "/home/me/orvia/build/default/src"},
        {"/home/me/bin-old/orvia", "/home/me/bin-old"},
        {"/home/me/bin/x/orvia", "/home/me/bin/x"},
    };
    for (const auto& [program, folder] : cases) EXPECT_EQ(resource_dir_for_program(program), fs::path(folder)) << program;
}

}  // namespace
}  // namespace orvia::shell
