#include "src/setup.hpp"

#include "libs/log-setup/log.hpp"
#include "libs/log-setup/log_setup.hpp"
#include "libs/utils/system_info.hpp"
#include "platform/base/fatal.hpp"
#include "plugins/gateway/exit.hpp"
#include "platform/shell/plugins/autostart/lib.hpp"
#include "platform/shell/plugins/deep-link/lib.hpp"
#include "src/build_values.hpp"
#include "src/command_line.hpp"
#include "src/ext.hpp"
#include "src/lib.hpp"
#include "src/log_folder.hpp"
#include "src/menus.hpp"

#include <unistd.h>

#include <system_error>
#include <vector>

namespace orvia_lib {

namespace {

void write_bootstrap_record(const shell::AppHandle& app, const std::shared_ptr<ContextHolder>& holder,
                            const utils::SystemInfo& info, const LogFolder& folder) {
    const auto build = build_values();
    const auto& package = app.package_info();
    std::string crate_name = holder && holder->context ? std::string(holder->context->package_info.crate_name)
                                                       : package.name;
    const std::string app_data = folder.app_data_dir ? folder.app_data_dir->string() : "Unavailable";
    ORVIA_INFO("orvia_lib", "Application bootstrap context")
        .field("app_name", log::display(package.name))
        .field("app_version", log::display(package.version))
        .field("crate_name", log::display(crate_name))
        .field("build_timestamp", log::display(build.timestamp))
        .field("build_git_commit", log::display(build.git_commit))
        .field("build_git_branch", log::display(build.git_branch))
        .field("build_git_dirty", log::display(build.git_dirty))
        .field("build_profile", build.profile)
        .field("target_os", log::display(info.platform))
        .field("system_name", log::display(info.os_type))
        .field("os_version", log::display(info.long_os_version))
        .field("cpu_arch", log::display(info.cpu_arch))
        .field("target_arch", log::display(info.target_arch))
        .field("host_name", log::display(info.host_name))
        .field("os_locale", log::display(info.os_locale))
        .field("os_timezone", log::display(info.os_timezone))
        .field("app_data_dir", log::display(app_data))
        .field("log_dir", log::display(folder.path.string()));
}

// A start that fails here fails after the plugins' set-up, so the gateway's early start may have
// launched an agent already: it gets the final clean-up (bounded, never waiting) before the end.
[[noreturn]] void fail_start(const shell::AppHandle& app, std::string_view message, bool fatal_error = false) {
    gateway::cleanup_gateway_on_exit(app);
    if (fatal_error) fatal(message);
    startup_failure(message);
}

}  // namespace

Result<void> setup_app(shell::AppHandle& app, const std::shared_ptr<ContextHolder>& holder) {
    shell::AppHandle handle = app;
    auto info = utils::SystemInfo::current();

    // The run routine chose the folder and checked it before the application was built; made
    // again here in case it went away meanwhile. An empty path: no safe folder, the console only.
    const LogFolder folder = holder && holder->log_folder ? *holder->log_folder : resolve_log_folder(app.path());
    if (auto prepared = prepare_log_folder(folder); !prepared) fail_start(app, prepared.error().message);
    // Records raised before this point (plugin set-up, the first showing of the window) follow
    // the banner and the bootstrap record, so that each start still begins with the banner.
    if (auto installed = log::install(log::InstallOptions{.log_dir = folder.path, .hold_early_records = true});
        !installed)
        fail_start(app, installed.error().message);

    // The banner is the format string itself, so its line feeds are written as they stand.
    ORVIA_INFO("orvia_lib", "*********** Application started ***********\n\n");
    write_bootstrap_record(app, holder, info, folder);
    if (holder && holder->automation) ORVIA_WARN("orvia_lib", "{}", AUTOMATION_WARNING);
    log::write_early_records();

    auto listening = app.listen(shell::deep_link::NEW_URL_EVENT,
                                [handle](const shell::Event& event) { on_deep_link_urls(handle, event); });
    if (!listening) fail_start(app, "Failed to listen for deep links: " + listening.error().message, true);

    std::optional<context::Image> tray_icon;
    if (holder && holder->context) tray_icon = holder->context->tray_icon;
    if (auto tray = create_tray(app, tray_icon); !tray) fail_start(app, tray.error().message, true);
    if (auto menu = customize_app_menu(app); !menu) fail_start(app, menu.error().message, true);

    static_cast<void>(shell::autostart::disable(app));

    app.runtime().spawn([handle]() { return setup_local_ai_task(handle); });
    return {};
}

void on_deep_link_urls(const shell::AppHandle& app, const shell::Event& event) {
    if (!event.payload.is_array()) return;
    std::vector<url::Url> urls;
    for (const auto& element : event.payload) {
        if (!element.is_string()) return;
        auto parsed = url::parse(element.get<std::string>());
        if (!parsed) return;
        urls.push_back(std::move(*parsed));
    }
    for (const auto& url : urls) handle_deep_link_url(app, url);
}

}  // namespace orvia_lib
