#pragma once
// Application, system and device information: get_app_info, get_fingerprint, get_cpu_arch,
// get_long_os_version. The values come from libs/utils (SystemInfo, the device fingerprint) and
// from the package information the application handed to the shell.

#include "libs/utils/system_info.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"

#include <string>

namespace orvia::misc {

// The maker's web origin (https, no path), a build setting.
std::string_view website_base_url() noexcept;

// What get_app_info answers: sixteen strings, keys as declared, in this order.
struct AppInfo {
    std::string name;
    std::string version;
    std::string build_timestamp;
    std::string description;
    std::string authors;
    std::string crate_name;
    std::string target_arch;
    std::string platform;
    std::string os_version;
    std::string cpu_arch;
    std::string fingerprint;
    std::string host_name;
    std::string os_locale;
    std::string os_timezone;
    std::string env;
    std::string base_url;
};
ORVIA_JSON_RECORD_AS_DECLARED(AppInfo, name, version, build_timestamp, description, authors, crate_name, target_arch,
                              platform, os_version, cpu_arch, fingerprint, host_name, os_locale, os_timezone, env,
                              base_url)
shell::TypeDocs orvia_type_docs(std::type_identity<AppInfo>);

AppInfo app_info(const shell::PackageInfo& package, const utils::SystemInfo& system, const std::string& fingerprint);

// The command bodies (commands.cpp declares them).
namespace commands {
shell::asio::awaitable<Result<AppInfo>> get_app_info(shell::AppHandle app, shell::NoArgs);
shell::asio::awaitable<Result<std::string>> get_fingerprint(shell::AppHandle, shell::NoArgs);
shell::asio::awaitable<Result<std::string>> get_cpu_arch(shell::AppHandle, shell::NoArgs);
shell::asio::awaitable<Result<std::string>> get_long_os_version(shell::AppHandle, shell::NoArgs);
}  // namespace commands

}  // namespace orvia::misc
