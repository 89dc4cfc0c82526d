#include "plugins/misc/info.hpp"

#include "libs/utils/fingerprint.hpp"
#include "platform/text/utf8.hpp"

#ifndef ORVIA_WEBSITE_URL
#error "ORVIA_WEBSITE_URL is set by plugins/misc/CMakeLists.txt"
#endif

namespace orvia::misc {

using shell::AppHandle;
using shell::CommandCall;
using shell::JsonValue;
namespace asio = shell::asio;

std::string_view website_base_url() noexcept { return ORVIA_WEBSITE_URL; }

JsonValue app_info(const shell::PackageInfo& package, const utils::SystemInfo& system,
                   const std::string& fingerprint) {
    JsonValue info = JsonValue::object();
    info["name"] = package.name;
    info["version"] = package.version;
    info["build_timestamp"] = package.build_timestamp;
    info["description"] = package.description;
    info["authors"] = package.authors;
    info["crate_name"] = package.crate_name;
    info["target_arch"] = system.target_arch;
    info["platform"] = system.platform;
    info["os_version"] = system.long_os_version;
    info["cpu_arch"] = system.cpu_arch;
    info["fingerprint"] = fingerprint;
    info["host_name"] = system.host_name;
    info["os_locale"] = system.os_locale;
    info["os_timezone"] = system.os_timezone;
    info["env"] = "prod";
    info["base_url"] = std::string(website_base_url());
    return info;
}

shell::CommandTable info_commands() {
    return {
        shell::async_command("get_app_info", [](AppHandle app, CommandCall) -> asio::awaitable<Result<JsonValue>> {
            // The first use of the fingerprint may read the system's identifier: not on a worker.
            auto fingerprint = [] { return utils::device_fingerprint(); };
            std::string print = co_await shell::spawn_blocking(std::move(fingerprint));
            co_return app_info(app.package_info(), utils::SystemInfo::current(), print);
        }),
        shell::async_command("get_fingerprint", [](AppHandle, CommandCall) -> asio::awaitable<Result<JsonValue>> {
            auto fingerprint = [] { return utils::device_fingerprint(); };
            std::string print = co_await shell::spawn_blocking(std::move(fingerprint));
            co_return JsonValue(print);
        }),
        shell::async_command("get_cpu_arch", [](AppHandle, CommandCall) -> asio::awaitable<Result<JsonValue>> {
            co_return JsonValue(utils::SystemInfo::current().cpu_arch);
        }),
        shell::async_command("get_long_os_version", [](AppHandle, CommandCall) -> asio::awaitable<Result<JsonValue>> {
            co_return JsonValue(utils::SystemInfo::current().long_os_version);
        }),
    };
}

}  // namespace orvia::misc
