/*
 * Answers queries about the application, the system and the device. app_info only assembles the
 * record from package facts, system facts and a fingerprint its caller supplies; get_app_info
 * gathers those three and passes them in. The fingerprint is obtained through spawn_blocking,
 * whereas SystemInfo::current() is called directly in the coroutines.
 */
#include "plugins/misc/info.hpp"

#include "libs/utils/fingerprint.hpp"
#include "platform/text/utf8.hpp"

#ifndef ORVIA_WEBSITE_URL
#error "ORVIA_WEBSITE_URL is set by plugins/misc/CMakeLists.txt"
#endif

namespace orvia::misc {

using shell::AppHandle;
using shell::NoArgs;
namespace asio = shell::asio;

std::string_view website_base_url() noexcept { return ORVIA_WEBSITE_URL; }

// The type_identity argument carries no data; it only selects this overload for AppInfo. Three
// fields get a description here, and their names must match the record's keys.
shell::TypeDocs orvia_type_docs(std::type_identity<AppInfo>) {
    return {"",
            {{"os_locale", "system language region, e.g. zh-CN, en-US"},
             {"os_timezone", "system time zone, e.g. Asia/Shanghai, America/New_York"},
             {"env", "build environment, e.g. dev, prod"}}};
}

AppInfo app_info(const shell::PackageInfo& package, const utils::SystemInfo& system, const std::string& fingerprint) {
    // The values are matched to the fields by position, so this order must follow the declaration
    // of AppInfo. Two swapped strings would still compile and silently answer under the wrong
    // keys.
    return AppInfo{package.name,
                   package.version,
                   package.build_timestamp,
                   package.description,
                   package.authors,
                   package.crate_name,
                   system.target_arch,
                   system.platform,
                   system.long_os_version,
                   system.cpu_arch,
                   fingerprint,
                   system.host_name,
                   system.os_locale,
                   system.os_timezone,
                   "prod",
                   std::string(website_base_url())};
}

namespace commands {

asio::awaitable<Result<AppInfo>> get_app_info(AppHandle app, NoArgs) {
    // The first use of the fingerprint may read the system's identifier: not on a worker.
    auto fingerprint = [] { return utils::device_fingerprint(); };
    std::string print = co_await shell::spawn_blocking(std::move(fingerprint));
    // The handle was taken by value, so it is still valid here after the suspension.
    co_return app_info(app.package_info(), utils::SystemInfo::current(), print);
}

asio::awaitable<Result<std::string>> get_fingerprint(AppHandle, NoArgs) {
    auto fingerprint = [] { return utils::device_fingerprint(); };
    std::string print = co_await shell::spawn_blocking(std::move(fingerprint));
    co_return print;
}

asio::awaitable<Result<std::string>> get_cpu_arch(AppHandle, NoArgs) { co_return utils::SystemInfo::current().cpu_arch; }

asio::awaitable<Result<std::string>> get_long_os_version(AppHandle, NoArgs) {
    co_return utils::SystemInfo::current().long_os_version;
}

}  // namespace commands

}  // namespace orvia::misc
