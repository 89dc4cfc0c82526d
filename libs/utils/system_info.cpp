/*
 * Collects facts about the Linux system for SystemInfo and DeviceInfo. Everything is read through
 * a SystemSources object, whose functions and paths a caller can replace, and system() fills in
 * the functions that ask the real system. Missing or unreadable facts do not fail the call: a
 * helper puts a fixed text in their place, or leaves the MAC address empty. The fingerprint code
 * digests four DeviceInfo fields when there is no machine id, so altering a fallback or a format
 * here can change fingerprints.
 */
#include "libs/utils/system_info.hpp"

#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace orvia::utils {
namespace {

constexpr const char* UNKNOWN = "Unknown";

#if defined(__x86_64__)
constexpr const char* TARGET_ARCH = "x64";
#elif defined(__aarch64__)
constexpr const char* TARGET_ARCH = "arm64";
#else
#error "unsupported target architecture"
#endif

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// os-release(5): KEY=value lines, values optionally quoted, "\" escaping inside double quotes.
std::map<std::string, std::string> parse_os_release(std::string_view text) {
    // A key that occurs twice keeps its last value, since later lines overwrite earlier ones.
    std::map<std::string, std::string> values;
    std::istringstream in{std::string(text)};
    for (std::string raw; std::getline(in, raw);) {
        std::string_view line = text::trim_ascii(raw);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(text::trim_ascii(line.substr(0, eq)));
        std::string_view value = text::trim_ascii(line.substr(eq + 1));
        std::string unquoted;
        // The size check keeps a lone quote character from counting as both the opening and the
        // closing quote.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            char quote = value.front();
            value = value.substr(1, value.size() - 2);
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Steps over the backslash so that the next character is taken as it is: a\"b
                // becomes a"b. In single quotes, or as the last character, a backslash is kept.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                unquoted += value[i];
            }
        } else {
            unquoted = std::string(value);
        }
        values[key] = std::move(unquoted);
    }
    return values;
}

std::optional<std::string> os_release_value(const SystemSources& sources, const char* key) {
    // The first file that can be read decides. If it lacks the key, or the value is empty or not
    // UTF-8, the search ends there and later files are not consulted.
    for (const auto& path : sources.os_release_files) {
        auto text = read_text_file(path);
        if (!text) continue;
        auto values = parse_os_release(*text);
        auto found = values.find(key);
        if (found == values.end() || found->second.empty() || !text::is_valid_utf8(found->second))
            return std::nullopt;
        return found->second;
    }
    return std::nullopt;
}

std::string os_type_of(const std::optional<UnameFacts>& facts) {
    // A failed or empty uname still yields "Linux", whereas a name that is not valid UTF-8 yields
    // "Unknown".
    if (!facts || facts->sysname.empty()) return "Linux";
    if (!text::is_valid_utf8(facts->sysname)) return UNKNOWN;
    return facts->sysname;
}

// The distribution's own long name, else its short name.
std::string long_os_version_of(const SystemSources& sources) {
    if (auto pretty = os_release_value(sources, "PRETTY_NAME")) return *pretty;
    return os_release_value(sources, "NAME").value_or(UNKNOWN);
}

std::string cpu_arch_of(const std::optional<UnameFacts>& facts) {
    if (!facts || facts->machine.empty() || !text::is_valid_utf8(facts->machine)) return "x86_64";
    return facts->machine;
}

std::string host_name_of(const SystemSources& sources) {
    auto name = sources.host_name();
    if (!name || !text::is_valid_utf8(*name)) return UNKNOWN;
    return *name;
}

bool is_tag_part(std::string_view part) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c));
    });
}

// "zh_CN.UTF-8" -> "zh-CN", "sr_RS@latin" -> "sr-RS"; empty for C, POSIX or a malformed name.
std::string locale_tag(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return {};
    std::string tag;
    std::size_t start = 0;
    // The loop also runs when start equals the size, so "en_" yields an empty last part and is
    // rejected. For "zh_CN" the parts are "zh", from 0 to 2, and "CN", from 3 to the end.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("_-", start);
        std::string_view part =
            name.substr(start, end == std::string_view::npos ? end : end - start);
        if (!is_tag_part(part)) return {};
        if (!tag.empty()) tag += '-';
        tag += part;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return tag;
}

// The first preferred language: LANGUAGE's first entry, else the message locale.
std::string locale_of(const SystemSources& sources) {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = sources.environment(variable);
        if (!value || value->empty()) continue;
        std::string_view first(*value);
        // LANGUAGE may list several languages: "de:en" gives "de". A value like ":en" has an empty
        // first entry, and the next variable is tried.
        first = first.substr(0, first.find(':'));
        if (first.empty()) continue;
        std::string tag = locale_tag(first);
        // The first variable with a usable entry decides. LC_ALL=C gives "en-US" even if LANG
        // names another language.
        return tag.empty() ? "en-US" : tag;
    }
    return "en-US";
}

// A zone name from a path inside the zone database ("/usr/share/zoneinfo/Europe/Berlin").
std::string zone_from_path(std::string_view path) {
    constexpr std::string_view MARK = "zoneinfo/";
    // The search runs from the end, and text without the mark gives an empty string, which callers
    // treat as no zone found.
    std::size_t at = path.rfind(MARK);
    return at == std::string_view::npos ? std::string()
                                        : std::string(path.substr(at + MARK.size()));
}

std::string timezone_of(const SystemSources& sources) {
    if (auto tz = sources.environment("TZ"); tz && !tz->empty()) {
        std::string_view name(*tz);
        // TZ may start with a colon, so ":Europe/Berlin" gives "Europe/Berlin". An absolute path
        // outside the zone database, such as "/etc/localtime", gives nothing, and the timezone
        // file is tried next.
        if (name.front() == ':') name.remove_prefix(1);
        std::string zone = name.starts_with("/") ? zone_from_path(name) : std::string(name);
        if (!zone.empty() && text::is_valid_utf8(zone)) return zone;
    }
    if (auto text = read_text_file(sources.timezone_file)) {
        std::string_view first = *text;
        first = text::trim_ascii(first.substr(0, first.find('\n')));
        if (!first.empty() && text::is_valid_utf8(first)) return std::string(first);
    }
    std::error_code ec;
    // Reads where the link points without following it, so a relative target works too. If the
    // path is not a link, ec is set and the result is "UTC".
    auto target = std::filesystem::read_symlink(sources.localtime_link, ec);
    if (!ec) {
        std::string zone = zone_from_path(target.string());
        if (!zone.empty() && text::is_valid_utf8(zone)) return zone;
    }
    return "UTC";
}

std::optional<UnameFacts> system_uname() {
    struct utsname names {};
    if (::uname(&names) != 0) return std::nullopt;
    return UnameFacts{names.sysname, names.machine};
}

std::optional<std::string> system_host_name() {
    std::array<char, 256> buffer{};
    // One byte less than the buffer is offered, and the buffer starts zeroed, so even a name cut
    // short ends in a null.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    return std::string(buffer.data());
}

std::optional<std::vector<LinkAddress>> system_link_addresses() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<LinkAddress> addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // An interface can have several entries, one per address, and the AF_PACKET ones carry the
        // hardware address. ifa_addr may be null.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // The stated length can be larger than the sll_addr array, so it is limited to keep the
        // copy inside it.
        std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        addresses.push_back({entry->ifa_name ? entry->ifa_name : "",
                             std::vector<std::uint8_t>(link->sll_addr, link->sll_addr + length)});
    }
    ::freeifaddrs(list);
    return addresses;
}

std::optional<std::string> system_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

SystemSources SystemSources::system() {
    SystemSources sources;
    sources.uname = system_uname;
    sources.host_name = system_host_name;
    sources.link_addresses = system_link_addresses;
    sources.environment = system_environment;
    return sources;
}

std::string mac_address_from(const std::optional<std::vector<LinkAddress>>& addresses) {
    if (!addresses) return {};
    for (const LinkAddress& entry : *addresses) {
        // Shorter addresses cannot be printed as six bytes, and the all-zero one, as the loopback
        // interface has, identifies nothing. The first address left is used, so the result depends
        // on the order of the list.
        if (entry.address.size() < 6) continue;
        if (std::all_of(entry.address.begin(), entry.address.begin() + 6,
                        [](std::uint8_t b) { return b == 0; }))
            continue;
        const auto& a = entry.address;
        return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3],
                           a[4], a[5]);
    }
    return {};
}

SystemInfo SystemInfo::current() { return current(SystemSources::system()); }

SystemInfo SystemInfo::current(const SystemSources& sources) {
    // uname is asked once, so os_type and cpu_arch come from the same answer.
    auto facts = sources.uname();
    SystemInfo info;
    info.os_type = os_type_of(facts);
    info.host_name = host_name_of(sources);
    info.cpu_arch = cpu_arch_of(facts);
    info.long_os_version = long_os_version_of(sources);
    info.os_locale = locale_of(sources);
    info.os_timezone = timezone_of(sources);
    info.target_arch = TARGET_ARCH;
    info.platform = "linux";
    return info;
}

DeviceInfo DeviceInfo::current() { return current(SystemSources::system()); }

DeviceInfo DeviceInfo::current(const SystemSources& sources) {
    auto facts = sources.uname();
    DeviceInfo info;
    info.mac_address = mac_address_from(sources.link_addresses());
    info.os_type = os_type_of(facts);
    info.host_name = host_name_of(sources);
    info.cpu_arch = cpu_arch_of(facts);
    // Unlike long_os_version, this is the bare version number from os-release, and "Unknown" on
    // distributions that state none.
    info.os_version = os_release_value(sources, "VERSION_ID").value_or(UNKNOWN);
    return info;
}

}  // namespace orvia::utils
