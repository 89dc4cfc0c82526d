#include "src/lib.hpp"

#include "src/build_values.hpp"

#include "context/shell_context.hpp"
#include "libs/log-setup/log.hpp"
#include "platform/base/fatal.hpp"
#include "platform/fs/folders.hpp"
#include "platform/shell/plugins/autostart/lib.hpp"
#include "platform/shell/plugins/clipboard-manager/lib.hpp"
#include "platform/shell/plugins/dialog/lib.hpp"
#include "platform/shell/plugins/global-shortcut/lib.hpp"
#include "platform/shell/plugins/http/lib.hpp"
#include "platform/shell/plugins/nspanel/lib.hpp"
#include "platform/shell/plugins/opener/lib.hpp"
#include "platform/shell/plugins/os/lib.hpp"
#include "platform/shell/plugins/prevent-default/lib.hpp"
#include "platform/shell/plugins/process/lib.hpp"
#include "platform/shell/plugins/shell/lib.hpp"
#include "platform/shell/plugins/store/lib.hpp"
#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/plugins/support/own_process.hpp"
#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/shell/plugins/updater/lib.hpp"
#include "platform/shell/plugins/window-state/lib.hpp"
#include "plugins/gateway/lib.hpp"
#include "plugins/helloworld/lib.hpp"
#include "plugins/misc/lib.hpp"
#include "plugins/trayv2/ext.hpp"
#include "plugins/trayv2/lib.hpp"
#include "plugins/voice/lib.hpp"
#include "plugins/auth-server/lib.hpp"
#include "src/commands.hpp"
#include "src/glib_log.hpp"
#include "src/run_events.hpp"
#include "src/setup.hpp"
#include "plugins/windows/ext.hpp"
#include "plugins/windows/events.hpp"
#include "plugins/windows/lib.hpp"

#include "platform/text/io_error.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace orvia_lib {

namespace {

constexpr size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
constexpr unsigned RUNTIME_WORKERS = 4;

struct ContextJob {
    std::optional<context::AssetTable> assets;
    std::optional<Result<context::AppContext>> built;
};

void* run_context_job(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    job->built.emplace(context::build_app_context(std::move(*job->assets)));
    return nullptr;
}

// The single-instance claim, made in the data folder before anything needs a display: a second
// launch hands its arguments over (or, under automation, refuses) and ends here.
void claim_instance(const PluginOptions& options, std::string_view identifier) {
    namespace si = shell::single_instance;
    auto folder = si::instance_places(identifier);
    if (!folder) startup_failure("single instance: " + folder.error().message);
    if (options.single_instance.instead_of_hand_over) {
        auto claimed = si::try_claim(*folder);
        if (!claimed) startup_failure("single instance: " + claimed.error().message);
        if (!*claimed) {
            options.single_instance.instead_of_hand_over();
            startup_failure("another instance is running");
        }
        options.single_instance.claimed->emplace(std::move(**claimed));
        return;
    }
    auto outcome = si::claim_or_forward(*folder, *options.single_instance.self);
    if (!outcome) startup_failure("single instance: " + outcome.error().message);
    if (std::holds_alternative<si::ForwardedToPrimary>(*outcome)) {
        std::fflush(nullptr);
        ::_exit(0);
    }
    options.single_instance.claimed->emplace(std::move(std::get<si::PrimaryClaim>(*outcome)));
}

// The data folder holds the logs, the store and the sign-in record; one that cannot be written
// would lose them, so the start ends with the reason instead.
void check_data_folder(const std::filesystem::path& data) {
    if (auto made = shell::stock::ensure_folder(data); !made)
        startup_failure("the data folder " + data.string() + " cannot be used: " + made.error().message);
    std::string probe = (data / ".write-test-XXXXXX").string();
    int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        startup_failure("the data folder " + data.string() + " cannot be written: " + text::io_error_text(errno));
    ::close(fd);
    ::unlink(probe.c_str());
}

// A folder of this user's own: its parents made as needed, an existing one of ours narrowed to
// 0700, a link or another user's folder refused.
Result<void> own_private_folder(const std::filesystem::path& folder) {
    const std::filesystem::path parent = folder.parent_path();
    if (auto made = files::create_folders(parent.native()); !made)
        return fail("Failed to create folder " + parent.string() + ": " + made.error().text);
    if (auto own = files::ensure_private_folder(folder.native(), files::OthersAccess::Narrow); !own)
        return fail(files::private_folder_text(folder.native(), own.error()));
    return {};
}

// WebKit's website data and caches live in the application's own folders, private to the user.
shell::BackendOptions backend_options(const CommandLine& line, const shell::PathResolver& paths) {
    shell::BackendOptions options{.automation = line.automation};
    const std::pair<Result<std::filesystem::path>, std::filesystem::path*> places[] = {
        {paths.app_data_dir(), &options.website_data_folder}, {paths.app_cache_dir(), &options.website_cache_folder}};
    for (const auto& [base, slot] : places) {
        if (!base) continue;
        const std::filesystem::path folder = *base / "webkit";
        if (auto made = own_private_folder(folder); !made)
            startup_failure("the folder " + folder.string() + " cannot be used: " + made.error().message);
        *slot = folder;
    }
    return options;
}

}  // namespace

// The user gets the reason and status 1, not an abort and a core dump.
void startup_failure(std::string_view message) {
    std::fprintf(stderr, "orvia: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(nullptr);
    ::_exit(1);
}

shell::LogSink plugin_log_sink() {
    return [](shell::LogLevel level, std::string_view target, std::string_view line) {
        const auto to = level == shell::LogLevel::error     ? log::Level::error
                        : level == shell::LogLevel::warning ? log::Level::warn
                                                            : log::Level::info;
        ORVIA_LOG(to, target, "{}", line);
    };
}

Result<shell::ShellContext> shell_context_for(std::shared_ptr<const context::AppContext> context,
                                              const shell::PathResolver& paths) {
    auto made = context::make_shell_context(std::move(context), context::FolderResolver(paths),
                                            [](std::string_view line) { ORVIA_WARN("orvia_shell::asset", "{}", line); });
    if (made) made->package.build_timestamp = build_timestamp();
    return made;
}

namespace {

shell::asio::awaitable<void> run(CommandLine line) {
    shell::Builder builder;
    const PluginOptions options = plugin_options(line);
    register_plugins(builder, options);
    auto holder = std::make_shared<ContextHolder>();
    holder->automation = line.automation;
    install_hooks(builder, holder);
    if (line.automation) builder.automation_webview(automation_webview);
    builder.log(plugin_log_sink());
    // The last step before the process ends: a helper still running (xdg-mime) goes with it.
    builder.flush_hook([] { shell::stock::end_helpers(); });

    holder->context = build_context_on_own_thread();
    const std::string& identifier = holder->context->configuration.identity.identifier;
    // The same resolver as the shell's own (`AppHandle::path`): one answer for every folder.
    const shell::PathResolver paths(identifier);
    // Before the claim, which is made in the data folder.
    if (auto data = paths.app_data_dir()) check_data_folder(*data);
    claim_instance(options, identifier);
    // Logging starts only once the loop runs; a log folder that cannot take today's file ends
    // the start here, before any window or agent exists.
    holder->log_folder = resolve_log_folder(paths);
    if (auto prepared = prepare_log_folder(*holder->log_folder); !prepared) startup_failure(prepared.error().message);
    auto shell_context = shell_context_for(holder->context, paths);
    if (!shell_context) fatal(shell_context.error().message);
    // The backend named by ORVIA_SHELL_BACKEND (gtk by default).
    auto backend = shell::make_backend_from_environment(backend_options(line, paths));
    if (!backend) startup_failure(backend.error().message);
    auto app = builder.build(std::move(*shell_context), std::move(*backend));
    if (!app) startup_failure(app.error().message);

    auto handle = app->handle();
    static_cast<void>(reveal_main_window(handle, "startup"));
    app->run(handle_run_event);
    co_return;
}

[[noreturn]] void print_and_exit(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace

const std::vector<PluginEntry>& plugin_table() {
    static const std::vector<PluginEntry> table{
        {"single-instance",
         [](const PluginOptions& options) {
             auto given = options.single_instance;
             given.log = plugin_log_sink();
             return shell::single_instance::init(on_secondary_instance, std::move(given));
         }},
        {"nspanel", [](const PluginOptions&) { return shell::nspanel::init(); }},
        {"misc", [](const PluginOptions&) { return misc::init(); }},
        {"helloworld", [](const PluginOptions&) { return helloworld::init(); }},
        {"gateway", [](const PluginOptions&) { return gateway::init(); }},
        {"auth-server", [](const PluginOptions&) { return auth_server::init(); }},
        {"voice", [](const PluginOptions&) { return voice::init(); }},
        {"trayv2", [](const PluginOptions&) { return trayv2::init(); }},
        {"dialog", [](const PluginOptions&) { return shell::dialog::init(); }},
        {"store", [](const PluginOptions&) { return shell::store::init(plugin_log_sink()); }},
        {"os", [](const PluginOptions&) { return shell::os::init(); }},
        {"opener", [](const PluginOptions&) { return shell::opener::init({.log = plugin_log_sink()}); }},
        {"updater", [](const PluginOptions&) { return shell::updater::init(); }},
        {"window-state",
         [](const PluginOptions&) {
             return shell::window_state::init(
                 {.flags = shell::window_state::ALL, .file_name = ".window-state.json", .log = plugin_log_sink()});
         }},
        {"deep-link",
         [](const PluginOptions& options) {
             auto given = options.deep_link;
             given.log = plugin_log_sink();
             return shell::deep_link::init(std::move(given));
         }},
        {"clipboard-manager", [](const PluginOptions&) { return shell::clipboard_manager::init(); }},
        {"shell", [](const PluginOptions&) { return shell::shell_commands::init(); }},
        {"http", [](const PluginOptions&) { return shell::http::init(); }},
        {"windows", [](const PluginOptions&) { return windows::init(); }},
        {"process", [](const PluginOptions&) { return shell::process::init(plugin_log_sink()); }},
        {"global-shortcut", [](const PluginOptions&) { return shell::global_shortcut::init(); }},
        {"autostart", [](const PluginOptions&) { return shell::autostart::init({}); }},
        {"prevent-default", [](const PluginOptions&) { return shell::prevent_default::init(shell::prevent_default::EVERYTHING); }},
    };
    return table;
}

void register_plugins(shell::Builder& builder, const PluginOptions& options) {
    for (const auto& entry : plugin_table()) builder.plugin(entry.make(options));
}

void install_hooks(shell::Builder& builder, std::shared_ptr<ContextHolder> holder) {
    builder.invoke_handler(app_invoke_handler())
        .on_page_load(on_tessary_page_load)
        .on_window_event(on_app_window_event)
        // The tray icon gets no handler of its own: every click reaches this hook once.
        .on_menu_event(trayv2::forward_menu_event)
        .setup([holder](shell::AppHandle& app) { return setup_app(app, holder); });
}

// The context is built on a thread of its own with an 8 MiB stack, so that reading the embedded
// configuration, permissions and capability set (nested JSON documents) has a known stack
// whatever stack limit the launcher gave the main thread. Start-up waits for it; a failure there
// is fatal like any other (its message on standard error).
std::shared_ptr<const context::AppContext> build_context_on_own_thread() {
    ContextJob job;
    job.assets.emplace(context::AssetTable::embedded());

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, run_context_job, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    pthread_setname_np(thread, "orvia-context");
    if (int joined = pthread_join(thread, nullptr); joined != 0)
        fatal(std::string("failed to join the context thread: ") + std::strerror(joined));

    if (!job.built || !*job.built) fatal(job.built ? job.built->error().message : "context creation failed");
    return std::make_shared<const context::AppContext>(std::move(job.built->value()));
}

// The runtime's tasks wait on sockets, timers and the blocking pool (where file and transfer work
// runs), so a few workers keep it responsive; one per core would leave most of them asleep for
// the program's whole life.
unsigned runtime_worker_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, RUNTIME_WORKERS); }

PluginOptions plugin_options(const CommandLine& line) {
    PluginOptions options;
    options.single_instance.claimed = std::make_shared<std::optional<shell::single_instance::PrimaryClaim>>();
    options.single_instance.self = shell::single_instance::Launch{line.args, shell::stock::current_folder()};
    options.deep_link.first_launch_args = line.args;
    if (line.automation) {
        // Handing over would leave the WebDriver server waiting for a process that has ended,
        // and would put the running instance under automation it was not started for.
        options.single_instance.instead_of_hand_over = [] {
            std::fprintf(stderr,
                         "orvia: another instance is running; an automation launch (%s) needs an instance of "
                         "its own, so quit the running one first\n",
                         std::string(AUTOMATION_SWITCH).c_str());
            std::fflush(nullptr);
            ::_exit(1);
        };
    }
    return options;
}

void main(CommandLine line) {
    install_glib_log_writer();  // before anything may use GLib, the toolkit included
    // None of these starts the application or reaches a running instance.
    if (line.unknown_option) {
        std::fprintf(stderr, "orvia: unknown option `%s`\n%s", line.unknown_option->c_str(), usage_text().c_str());
        std::fflush(nullptr);
        ::_exit(USAGE_STATUS);
    }
    if (line.help) print_and_exit(usage_text());
    if (line.version) {
        const auto context = build_context_on_own_thread();
        print_and_exit(context->configuration.identity.product_name + " " + context->configuration.identity.version +
                       "\n");
    }
    if (line.automation) std::fprintf(stderr, "orvia: %s\n", std::string(AUTOMATION_WARNING).c_str());
    // The last change to the environment: no thread runs yet.
    if (!shell::prepare_backend_environment().session_bus)
        ORVIA_WARN("orvia_lib", "No D-Bus session bus, and none is started: the tray icon, revealing files in the "
                                "file manager and the accessibility bridge are unavailable");
    auto runtime = shell::Runtime::build(shell::RuntimeOptions{.worker_threads = runtime_worker_count()});
    if (!runtime) fatal("Failed building the Runtime: " + runtime.error().message);
    shell::set_async_runtime(*runtime);
    // The exit signals blocked at load are open again from here, before any child process (the
    // web engine's among them) could inherit the block; one that came meanwhile waits for the loop.
    static_cast<void>(shell::hold_exit_signals(**runtime));
    // The GTK loop runs inside this coroutine, inside block_on, and neither ever returns
    // (App::run ends the process). That is on purpose: block_on marks the main thread as inside
    // the runtime for the loop's whole life, so a hook or command on the loop may start tasks on
    // the runtime, while one that tried to block on it (which would stall every window until
    // the task ended, or deadlock on a job queued for this very thread) is fatal at once.
    (*runtime)->block_on(run(std::move(line)));
    fatal("the event loop returned");
}

Result<void> reveal_main_window(const shell::AppHandle& app, std::string_view trigger) {
    auto shown = windows::OrviaWindow(windows::OrviaWindow::Main).show(app, std::nullopt);
    if (shown) return {};
    const std::string error = shown.error().display();
    ORVIA_ERROR("orvia_lib", "Failed to show main window")
        .field("trigger", trigger)
        .field("error", log::display(error));
    return fail(error);
}

Result<std::string> automation_webview(shell::AppHandle& app) {
    ORVIA_TRY(reveal_main_window(app, "automation"));
    return std::string(windows::OrviaWindow(windows::OrviaWindow::Main).label());
}

namespace {

// A link can carry a sign-in token in its query, its fragment ("#access_token=...") or its user
// information: the log keeps the keys, not the values, and no user information at all.
void append_redacted_pairs(std::string& text, std::string_view pairs) {
    for (std::size_t start = 0; start <= pairs.size();) {
        std::size_t end = pairs.find('&', start);
        if (end == std::string_view::npos) end = pairs.size();
        const std::string_view pair = pairs.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        text += equals == std::string_view::npos ? pair : pair.substr(0, equals + 1);
        if (equals != std::string_view::npos) text += "<redacted>";
        if (end < pairs.size()) text += '&';
        start = end + 1;
    }
}

std::string link_for_log(const url::Url& link) {
    std::string_view href = link.href();
    std::string text;
    // In a serialised link the user information is percent-encoded, so its end is the first '@'.
    const std::string authority = link.scheme() + "://";
    if ((!link.username().empty() || !link.password().empty()) && href.starts_with(authority)) {
        const std::size_t at = href.find('@', authority.size());
        if (at != std::string_view::npos) {
            text = authority + "<redacted>";
            href.remove_prefix(at);
        }
    }
    const std::size_t hash = href.find('#');
    const std::size_t question = href.substr(0, hash).find('?');
    const std::size_t query_end = hash == std::string_view::npos ? href.size() : hash;
    if (question == std::string_view::npos) {
        text += href.substr(0, query_end);
    } else {
        text += href.substr(0, question + 1);
        append_redacted_pairs(text, href.substr(question + 1, query_end - question - 1));
    }
    if (hash != std::string_view::npos) {
        text += '#';
        append_redacted_pairs(text, href.substr(hash + 1));
    }
    return text;
}

}  // namespace

void handle_deep_link_url(const shell::AppHandle& app, const url::Url& url) {
    ORVIA_INFO("orvia_lib", "Deep link received").field("url", log::display(link_for_log(url)));
    static_cast<void>(reveal_main_window(app, "deep_link"));
}

}  // namespace orvia_lib
