/*
 * Gathers the facts from uname, os-release, the environment and the host name. Later sources
 * overwrite earlier ones and a failing source leaves the value set before it, so there is no error
 * to return.
 */
#include "platform/shell/plugins/os/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace orvia::shell::os {
namespace {

// Gives the first non-empty value for the key; a file that cannot be opened ends the loop at once
// and gives none.
std::optional<std::string> os_release_value(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The "=" belongs to the prefix, so the key VERSION does not match a line VERSION_ID=12.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // At least two characters are needed, or a lone quote would count as its own partner.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> locale_from_posix(const std::string& value) {
    std::string name = value.substr(0, value.find_first_of(".@"));
    // Tested after the cut, so "C.UTF-8" gives none as well.
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

OsFacts read_os_facts(const Environment& environment, const std::filesystem::path& os_release) {
    Environment env = environment ? environment : [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, so the next one is asked.
        return value && *value ? std::optional<std::string>(value) : std::nullopt;
    };
    OsFacts facts{"linux", "linux", "unix", "", "", "", std::nullopt, std::nullopt};
    utsname names{};
    if (::uname(&names) == 0) {
        facts.arch = names.machine;
        facts.version = names.release;
    }
    if (auto version = os_release_value(os_release, "VERSION_ID")) facts.version = *version;
    // The locale for messages, as the C library would choose it.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // The first variable that is set decides, even for none: LC_ALL=C hides LANG=de_AT.
        if (auto value = env(variable)) {
            facts.locale = locale_from_posix(*value);
            break;
        }
    }
    // The last byte is withheld from gethostname and stays zero, so a cut name is still
    // terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) facts.hostname = host;
    return facts;
}

}  // namespace orvia::shell::os
