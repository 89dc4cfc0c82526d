// The context wired into the shell: every plugin command call from the interface goes through
// the capability set, and the shell serves the embedded interface and local files from it.
// Driven through the headless backend's command bridge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "context/scope_cache.hpp"
#include "context/shell_context.hpp"
#include "context/tests/testing.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/headless/test_driver.hpp"
#include "platform/shell/tests/runtime_owner.hpp"

namespace orvia::context {
namespace {

using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;

void ensure_runtime() { ASSERT_TRUE(shell::testing::own_async_runtime(shell::RuntimeOptions{2})); }

std::unique_ptr<shell::Plugin> plugin(std::string name, std::vector<std::string> commands) {
    shell::CommandTable table;
    for (auto& command : commands)
        table.push_back(shell::sync_command(command, [command](AppHandle&, const CommandCall&) -> Result<JsonValue> {
            return JsonValue(command + " answered");
        }));
    return shell::PluginBuilder(std::move(name)).commands(std::move(table)).build();
}

class ShellContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_runtime();
        home = dir.path() / "home";
        // A real file under the redirected home, which the asset scheme test reads back in full
        // and in part.
        testing::write_file(home / "photo.png", "not really a png");
        auto built = build_app_context(AssetTable::embedded());
        ASSERT_TRUE(built.ok());
        context = std::make_shared<const AppContext>(std::move(*built));
        scopes.emplace(context->capabilities);
        // The resolver asks this lambda for environment variables, so folder variables in the
        // scopes resolve inside the temporary directory and not in the home of whoever runs the
        // test.
        const FolderResolver folders(shell::PathResolver(
            "app.orvia", std::nullopt, [this](std::string_view name) -> std::optional<std::string> {
                if (name == "HOME") return home.string();
                if (name == "TMPDIR") return (dir.path() / "tmp").string();
                return std::nullopt;
            }));
        // Warnings are collected here so that tests can assert both their text and their absence.
        auto shell_context = make_shell_context(context, folders, [this](std::string_view w) { warnings.emplace_back(w); });
        ASSERT_TRUE(shell_context.ok()) << shell_context.error().message;

        shell::Builder builder;
        // A stand-in for the application's own plugins: desktop services answers get_cpu_arch
        // (not granted) and has no body for get_git_hash (granted).
        builder.plugin(plugin("helloworld", {"ping"}));
        // The two names cover different outcomes: list_dir is granted and answered, while
        // get_cpu_arch has a body that the check must keep out of reach.
        builder.plugin(plugin("misc", {"list_dir", "get_cpu_arch"}));
        // A stand-in for the HTTP client: it reads the scope of the call it got, converted once.
        builder.plugin(shell::PluginBuilder("http")
                           .commands({shell::sync_command(
                               "fetch", [this](AppHandle&, const CommandCall& call) -> Result<JsonValue> {
                                   // Finds the grants that let this very call through. If that
                                   // fails, ORVIA_TRY returns the error as the command's reply.
                                   const auto granted = ORVIA_TRY(authorization_of(*context, call));
                                   JsonValue out = JsonValue::array();
                                   for (const auto* grant : granted.grants) {
                                       // The cache runs the conversion only for a scope it has not
                                       // converted yet and otherwise hands back the stored list.
                                       // conversions counts the real runs.
                                       const auto* urls = scopes->command_scope(*grant->scope, [this](const AccessScope& s) {
                                           ++conversions;
                                           std::vector<std::string> list;
                                           for (const auto& e : s.allow) list.push_back(e.at("url"));
                                           return list;
                                       });
                                       for (const auto& u : *urls) out.push_back(u);
                                   }
                                   return out;
                               })})
                           .build());
        // Answers the one application command that belongs to no plugin. Returning false for any
        // other name leaves the call unclaimed.
        builder.invoke_handler([](AppHandle&, CommandCall& call, shell::Responder& responder) {
            if (call.name != "frontend_log") return false;
            responder.resolve(JsonValue(nullptr));
            return true;
        });
        // The shell context is moved into the application, so shell_context must not be used after
        // this line.
        auto app = builder.build(std::move(*shell_context), std::make_unique<shell::HeadlessBackend>());
        ASSERT_TRUE(app.ok()) << app.error().message;
        // The local app hides the member of the same name, hence this->app here and below.
        this->app.emplace(std::move(*app));
        driver.emplace(*this->app);
        driver->start();
        // The labels are what driver->invoke() addresses. Three windows show the application's own
        // pages; "browser" shows a foreign site and stands for content that must get no commands.
        for (auto [label, url] : {std::pair{"main", "/main"}, {"indicator", "/indicator"},
                                  {"tessary-module-1", "/tessary-module"}, {"browser", "https://example.com/"}})
            ASSERT_TRUE(this->app->handle().create_window(shell::WindowConfig{.label = label, .url = url}));
    }

    // Members are destroyed in reverse order, so driver and app go first, then the state their
    // callbacks reach through this, and the directory last. Moving app above scopes, conversions
    // or warnings would leave callbacks that could outlive what they use.
    testing::TempDir dir;
    std::filesystem::path home;
    std::shared_ptr<const AppContext> context;
    std::vector<std::string> warnings;
    std::optional<ScopeCache<std::vector<std::string>>> scopes;
    std::atomic<int> conversions{0};
    // Optional because the application exists only once SetUp has built it successfully; the same
    // goes for the driver below.
    std::optional<shell::App> app;
    std::optional<shell::TestDriver> driver;
};

TEST_F(ShellContextTest, EveryPluginCallIsChecked) {
    // The refused calls show that the check decides before the body does: get_cpu_arch has one and
    // is still refused. get_git_hash passes the check and fails only because nothing answers it,
    // with an error that drops the plugin prefix. The browser window is refused even frontend_log,
    // which main may call.
    struct Case {
        const char* webview;
        const char* command;
        std::string expected;  // the reply, or the error text
        bool ok;
    } cases[] = {
        {"main", "plugin:helloworld|ping", "ping answered", true},
        {"indicator", "plugin:helloworld|ping", "ping answered", true},
        {"tessary-module-1", "plugin:misc|list_dir", "list_dir answered", true},
        {"main", "plugin:misc|get_cpu_arch", "Command plugin:misc|get_cpu_arch not allowed by ACL", false},
        {"main", "plugin:misc|get_git_hash", "Command get_git_hash not found", false},
        {"main", "plugin:window|hide", "Command plugin:window|hide not allowed by ACL", false},
        {"browser", "plugin:helloworld|ping", "Command plugin:helloworld|ping not allowed by ACL", false},
        {"browser", "frontend_log", "Command frontend_log not allowed by ACL", false},
        {"main", "frontend_log", "", true},
    };
    for (const auto& c : cases) {
        const auto reply = driver->invoke(c.webview, c.command);
        // Fatal, because the branches below read either the value or the error, and only one of
        // them is present.
        ASSERT_EQ(reply.ok(), c.ok) << c.webview << " " << c.command;
        // An empty expected text on a successful case means that the reply is not compared;
        // frontend_log answers null.
        if (c.ok && !c.expected.empty()) {
            EXPECT_EQ(*reply, c.expected) << c.command;
        } else if (!c.ok) {
            EXPECT_EQ(reply.error().message, c.expected) << c.webview << " " << c.command;
        }
    }
}

TEST_F(ShellContextTest, APluginReadsTheScopeOfItsCallConvertedOnce) {
    // Repeated on purpose: all three calls must return the same list, while the count below stays
    // at one.
    for (int i = 0; i < 3; ++i) {
        const auto reply = driver->invoke("main", "plugin:http|fetch");
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ(reply->dump(), R"(["http://localhost:*","http://127.0.0.1:*","https://**"])");
    }
    EXPECT_EQ(conversions.load(), 1);
    // The converter yields one "x" per allowed entry, so the size shows how many entries the scope
    // has: four, as many as allow-default-urls lists.
    const auto* opener = scopes->global_scope("opener", [](const AccessScope& s) {
        return std::vector<std::string>(s.allow.size(), "x");
    });
    ASSERT_NE(opener, nullptr);
    EXPECT_EQ(opener->size(), 4u);
    // An unknown scope id gives a null pointer, which a caller can tell apart from a scope that
    // converts to an empty list.
    EXPECT_EQ(scopes->command_scope(99, [](const AccessScope&) { return std::vector<std::string>{}; }), nullptr);
}

TEST_F(ShellContextTest, IdentityAndConfigurationReachTheShell) {
    const auto handle = app->handle();
    EXPECT_EQ(handle.config()["identity"]["identifier"], "app.orvia");
    EXPECT_EQ(handle.config()["plugins"]["deep-link"].dump(), R"({"desktop":{"schemes":["orvia"]}})");
    // A normal start must be silent; tests that expect a warning rely on this.
    EXPECT_TRUE(warnings.empty());
}

TEST_F(ShellContextTest, TheApplicationSchemeServesTheEmbeddedInterface) {
    shell::SchemeRequest request;
    // "/main" is a route and not an asset, so the reply is the index page. Comparing it with the
    // file on disk also shows that the embedded copy is up to date and correctly unpacked.
    request.url = "orvia-ui://localhost/main";
    const auto page = driver->scheme_request("orvia-ui", request);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, testing::read_file(ORVIA_WEB_DIR "/index.html"));
    ASSERT_FALSE(page.headers.empty());
    // Read by position, so the content type has to remain the first header.
    EXPECT_EQ(page.headers[0].second, "text/html");
    for (const auto& [name, value] : page.headers) EXPECT_NE(name, "Content-Security-Policy");

    // The query must be cut off before the lookup. Were it kept, no asset would match and the
    // index page would answer as text/html.
    request.url = "orvia-ui://localhost/assets/api.js?x=1";
    const auto script = driver->scheme_request("orvia-ui", request);
    EXPECT_EQ(script.headers[0].second, "text/javascript");
    EXPECT_EQ(script.body, testing::read_file(ORVIA_WEB_DIR "/assets/api.js"));
}

TEST_F(ShellContextTest, TheAssetSchemeServesOnlyDocumentsTheBackendVouchedFor) {
    // The path is absolute and brings its own leading slash, so it can follow the host directly.
    const std::string photo = "asset://localhost" + (home / "photo.png").string();
    struct Case {
        std::string url;
        // Whether the backend vouches that one of the application's own documents made the
        // request. Without this the reply is 403, even when origin names the application.
        bool own_document;
        // The origin the engine reports, empty when it reports none. It can only narrow access: a
        // foreign one is refused although the document is vouched for, an empty one is accepted.
        std::string origin;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        // For the range case, "bytes=4-9" includes both ends: six bytes from offset 4 of "not
        // really a png", which is "really".
        std::string body;
        std::string allow_origin;  // "": no Access-Control-Allow-Origin
    } cases[] = {
        {photo, true, "", {}, 200, "not really a png", ""},  // an image: no Origin at all
        {photo, true, "orvia-ui://localhost", {}, 200, "not really a png", "orvia-ui://localhost"},
        {photo, true, "orvia-ui://localhost", {{"range", "bytes=4-9"}}, 206, "really", "orvia-ui://localhost"},
        // Not vouched for: whatever the Origin says.
        {photo, false, "", {}, 403, "", ""},
        {photo, false, "orvia-ui://localhost", {}, 403, "", ""},
        // Vouched for, but the engine names another origin (a leaked URL used elsewhere).
        {photo, true, "https://example.com", {}, 403, "", ""},
        {photo, true, "null", {}, 403, "", ""},
        {photo, true, "http://localhost:1420", {}, 403, "", ""},  // the development URL, in a release build
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + (c.own_document ? " own" : " not own"));
        shell::SchemeRequest request;
        request.url = c.url;
        request.own_document = c.own_document;
        request.origin = c.origin;
        request.headers = c.headers;
        const auto r = driver->scheme_request("asset", request);
        EXPECT_EQ(r.status, c.status);
        std::string body;
        // A served file arrives as a descriptor with an offset and a length, not as bytes in the
        // reply. Refused requests carry no file and leave body empty.
        if (r.file) {
            // Sized for the promised length first, then cut to what pread returned. A failed read
            // gives -1, which is clamped to 0, as the cast would otherwise turn it into a huge
            // size.
            body.resize(r.file->length);
            body.resize(static_cast<std::size_t>(
                std::max<ssize_t>(0, ::pread(r.file->fd.get(), body.data(), body.size(), static_cast<off_t>(r.file->offset)))));
        }
        EXPECT_EQ(body, c.body);
        // Looking up an absent header in this map gives "", which is how the table writes "no
        // Access-Control-Allow-Origin".
        std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
        EXPECT_EQ(headers["Access-Control-Allow-Origin"], c.allow_origin);
        // Expected on every reply, the 403 ones included.
        EXPECT_EQ(headers["Content-Security-Policy"], "sandbox");
        EXPECT_EQ(headers["Referrer-Policy"], "no-referrer");
    }
    // Refusing a document or an origin logs nothing; only the path refusal below does.
    EXPECT_TRUE(warnings.empty());

    // Vouched for and without a foreign origin, so only the path can be the reason for the 403: it
    // lies outside the folders the scope allows.
    shell::SchemeRequest outside;
    outside.url = "asset://localhost/etc/hostname";
    outside.own_document = true;
    EXPECT_EQ(driver->scheme_request("asset", outside).status, 403);
    // Fatal, because the first warning is read next.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "asset protocol not configured to allow the path: /etc/hostname");
}

}  // namespace
}  // namespace orvia::context
