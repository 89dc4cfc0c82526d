#pragma once
// Application, system and device information: get_app_info, get_fingerprint, get_cpu_arch,
// get_long_os_version. The values come from libs/utils (SystemInfo, the device fingerprint) and
// from the package information the application handed to the shell.

#include "libs/utils/system_info.hpp"
#include "platform/shell/app.hpp"

#include <string>

namespace orvia::misc {

// The maker's web origin (https, no path), a build setting.
std::string_view website_base_url() noexcept;

// The sixteen-field record, keys in their fixed order.
shell::JsonValue app_info(const shell::PackageInfo& package, const utils::SystemInfo& system,
                          const std::string& fingerprint);

shell::CommandTable info_commands();

}  // namespace orvia::misc
