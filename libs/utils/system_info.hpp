#pragma once
// What the program knows about the machine it runs on. Nothing here fails: a value that cannot
// be read takes its fixed fallback. Every value is read afresh on each call.
//
//   auto info = orvia::utils::SystemInfo::current();   // info.platform == "linux"
//
// Each source is injectable (SystemSources), so that the fallbacks can be tested.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvia::utils {

struct UnameFacts {
    std::string sysname;  // "Linux"
    std::string machine;  // "x86_64"
};

// One link-layer entry of the interface list.
struct LinkAddress {
    std::string interface_name;
    std::vector<std::uint8_t> address;
};

struct SystemSources {
    // Empty when the call fails.
    std::function<std::optional<UnameFacts>()> uname;
    std::function<std::optional<std::string>()> host_name;
    // Empty when the interfaces cannot be listed; in the order the system lists them.
    std::function<std::optional<std::vector<LinkAddress>>()> link_addresses;
    // Empty when the variable is not set.
    std::function<std::optional<std::string>(const char* name)> environment;
    // The first of these that can be read is used.
    std::vector<std::filesystem::path> os_release_files{"/etc/os-release", "/usr/lib/os-release"};
    std::filesystem::path machine_id_file = "/etc/machine-id";
    std::filesystem::path timezone_file = "/etc/timezone";
    std::filesystem::path localtime_link = "/etc/localtime";

    // The running system's own sources.
    static SystemSources system();
};

struct SystemInfo {
    std::string os_type;
    std::string host_name;
    std::string cpu_arch;
    std::string long_os_version;
    std::string os_locale;
    std::string os_timezone;
    std::string target_arch;
    std::string platform;

    static SystemInfo current();
    static SystemInfo current(const SystemSources& sources);
    bool operator==(const SystemInfo&) const = default;
};

struct DeviceInfo {
    std::string mac_address;
    std::string os_type;
    std::string host_name;
    std::string cpu_arch;
    std::string os_version;

    static DeviceInfo current();
    static DeviceInfo current(const SystemSources& sources);
    bool operator==(const DeviceInfo&) const = default;
};

// The first link-layer address whose first six bytes are not all zero, as "3C:22:FB:0A:11:9E";
// empty when there is none or the list could not be read.
std::string mac_address_from(const std::optional<std::vector<LinkAddress>>& addresses);

}  // namespace orvia::utils
