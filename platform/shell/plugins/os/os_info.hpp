#pragma once
// What the "os" command set reports about the machine the program runs on, in the values the
// interface's OS module expects ("linux", "unix", "x86_64", ...).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvia::shell::os {

struct OsFacts {
    std::string platform;       // "linux"
    std::string os_type;        // "linux"
    std::string family;         // "unix"
    std::string arch;           // "x86_64", "aarch64", ...
    std::string exe_extension;  // "" on Linux
    std::string version;        // VERSION_ID of os-release ("12"), else the kernel release
    std::optional<std::string> locale;  // BCP 47 ("de-AT"), none for the C locale
    std::optional<std::string> hostname;
};

using Environment = std::function<std::optional<std::string>(const char*)>;

// The process environment, /etc/os-release and uname by default.
OsFacts read_os_facts(const Environment& environment = {},
                      const std::filesystem::path& os_release = "/etc/os-release");

// "de_AT.UTF-8@euro" -> "de-AT"; "C" and "POSIX" -> none.
std::optional<std::string> locale_from_posix(const std::string& value);

}  // namespace orvia::shell::os
