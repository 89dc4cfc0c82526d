// Every part of the program that asks for a per-user folder gets the same answer, whatever the
// environment holds: the context's folder variables, the shell's resolver, the store, the
// autostart and URL-handler entries and the log folder. The program's own plugins are built on
// the headless backend for each environment.
#include "context/folders.hpp"
#include "platform/shell/headless/headless_backend.hpp"
#include "platform/shell/plugins/autostart/lib.hpp"
#include "platform/shell/plugins/deep-link/lib.hpp"
#include "platform/shell/plugins/store/lib.hpp"
#include "src/lib.hpp"
#include "src/setup.hpp"
#include "src/tests/fixture.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace orvia_lib::testing {
namespace {

namespace fs = std::filesystem;

fs::path password_database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

// Sets the variables of one case and puts the old values back.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

struct Case {
    const char* what;
    std::optional<std::string> home, config, data, cache, resource;
    fs::path expected_config, expected_data, expected_cache;
    std::optional<fs::path> expected_resource;  // none: refused
};

// What each caller answers, one line per caller and folder.
std::map<std::string, std::optional<std::string>> answers(const shell::AppHandle& app, const std::string& id) {
    const auto text = [](const auto& result) -> std::optional<std::string> {
        if (!result) return std::nullopt;
        return fs::path(*result).string();
    };
    const context::FolderResolver variables{shell::PathResolver(id)};
    const auto store = app.try_state<shell::store::StoreCollection>();
    const LogFolder logs = resolve_log_folder(app.path());
    return {
        {"context $APPCONFIG", variables.resolve("$APPCONFIG")},
        {"context $APPDATA", variables.resolve("$APPDATA")},
        {"context $APPCACHE", variables.resolve("$APPCACHE")},
        {"context $APPLOG", variables.resolve("$APPLOG")},
        {"context $CONFIG", variables.resolve("$CONFIG")},
        {"context $DATA", variables.resolve("$DATA")},
        {"context $RESOURCE", variables.resolve("$RESOURCE")},
        {"shell app_config_dir", text(app.path().app_config_dir())},
        {"shell app_data_dir", text(app.path().app_data_dir())},
        {"shell app_cache_dir", text(app.path().app_cache_dir())},
        {"shell resource_dir", text(app.path().resource_dir())},
        {"store file", store ? text(store->resolve("settings.json")) : std::nullopt},
        {"autostart entry", text(shell::autostart::entry_file(app))},
        {"url handler entry", text(shell::deep_link::handler_entry_file(app))},
        {"mimeapps.list folder", text(shell::deep_link::mimeapps_folder(app))},
        {"log folder", logs.path.empty() ? std::nullopt : std::optional(logs.path.string())},
    };
}

std::map<std::string, std::optional<std::string>> expected(const Case& c, const std::string& id) {
    const std::string config = (c.expected_config / id).string();
    const std::string data = (c.expected_data / id).string();
    const std::string cache = (c.expected_cache / id).string();
    const auto resource = c.expected_resource ? std::optional(c.expected_resource->string()) : std::nullopt;
    return {
        {"context $APPCONFIG", config},
        {"context $APPDATA", data},
        {"context $APPCACHE", cache},
        {"context $APPLOG", data + "/logs"},
        {"context $CONFIG", c.expected_config.string()},
        {"context $DATA", c.expected_data.string()},
        {"context $RESOURCE", resource},
        {"shell app_config_dir", config},
        {"shell app_data_dir", data},
        {"shell app_cache_dir", cache},
        {"shell resource_dir", resource},
        {"store file", data + "/settings.json"},
        {"autostart entry", (c.expected_config / "autostart" / (id + ".desktop")).string()},
        {"url handler entry", (c.expected_data / "applications" / (id + "-url-handler.desktop")).string()},
        {"mimeapps.list folder", c.expected_config.string()},
        {"log folder", data + "/logs"},
    };
}

TEST(Folders, EveryCallerGivesTheSameFolder) {
    ensure_runtime();
    char pattern[] = "/tmp/orvia-folders-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path t = pattern;
    const fs::path home = t / "home";
    const fs::path passwd_home = password_database_home();
    ASSERT_FALSE(passwd_home.empty());
    const fs::path exe_folder = fs::read_symlink("/proc/self/exe").parent_path();

    const Case cases[] = {
        {"HOME only", home.string(), {}, {}, {}, {},
         home / ".config", home / ".local/share", home / ".cache", exe_folder},
        {"relative XDG values are ignored", home.string(), "rel/config", "rel/data", "rel/cache", {},
         home / ".config", home / ".local/share", home / ".cache", exe_folder},
        {"absolute XDG values win", home.string(), (t / "config").string(), (t / "data").string(),
         (t / "cache").string(), {}, t / "config", t / "data", t / "cache", exe_folder},
        {"HOME unset: the password database", {}, {}, {}, {}, {},
         passwd_home / ".config", passwd_home / ".local/share", passwd_home / ".cache", exe_folder},
        {"HOME relative: the password database", "relative/home", {}, {}, {}, {},
         passwd_home / ".config", passwd_home / ".local/share", passwd_home / ".cache", exe_folder},
        {"HOME unset, absolute XDG values", {}, (t / "config").string(), (t / "data").string(),
         (t / "cache").string(), {}, t / "config", t / "data", t / "cache", exe_folder},
        {"absolute resource folder", home.string(), {}, {}, {}, "/opt/orvia/resources",
         home / ".config", home / ".local/share", home / ".cache", fs::path("/opt/orvia/resources")},
        {"relative resource folder is refused", home.string(), {}, {}, {}, "resources",
         home / ".config", home / ".local/share", home / ".cache", std::nullopt},
    };

    const auto app_context = build_context_on_own_thread();
    const std::string id = app_context->configuration.identity.identifier;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnvironment environment({{"HOME", c.home},
                                             {"XDG_CONFIG_HOME", c.config},
                                             {"XDG_DATA_HOME", c.data},
                                             {"XDG_CACHE_HOME", c.cache},
                                             {"ORVIA_RESOURCE_DIR", c.resource}});
        shell::Builder builder;
        builder.plugin(shell::store::init())
            .plugin(shell::autostart::init())
            .plugin(shell::deep_link::init({.register_with_desktop = false, .first_launch_args = std::vector<std::string>{}}));
        auto shell_context = shell_context_for(app_context, shell::PathResolver(id));
        ASSERT_TRUE(shell_context) << shell_context.error().message;
        auto app = builder.build(std::move(*shell_context), std::make_unique<shell::HeadlessBackend>());
        ASSERT_TRUE(app) << app.error().message;

        const auto seen = answers(app->handle(), id);
        for (const auto& [caller, folder] : expected(c, id)) {
            ASSERT_TRUE(seen.count(caller)) << caller;
            EXPECT_EQ(seen.at(caller), folder) << caller;
        }
    }
    // Resolving makes no folder.
    EXPECT_FALSE(fs::exists(home));
    std::error_code ignored;
    fs::remove_all(t, ignored);
}

}  // namespace
}  // namespace orvia_lib::testing
