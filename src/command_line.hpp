#pragma once
// The process's own command line: its arguments, and the automation switch among them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia_lib {

// Lets a local WebDriver server (WebKitWebDriver) drive the application's windows. The same
// name as WebKitGTK's MiniBrowser uses, so that WebDriver users know it.
inline constexpr std::string_view AUTOMATION_SWITCH = "--automation";

// What stderr and the log say when the switch is on.
inline constexpr std::string_view AUTOMATION_WARNING =
    "Automation mode (--automation): any local WebDriver client can drive this application while it runs";

inline constexpr std::string_view HELP_SWITCH = "--help";
inline constexpr std::string_view VERSION_SWITCH = "--version";

struct CommandLine {
    // argv as given, without the automation switch: what the single-instance channel hands to a
    // running instance and where the deep-link plugin looks for links.
    std::vector<std::string> args;
    bool automation = false;
    // Print their text and end; nothing is started and no running instance is reached.
    bool help = false;
    bool version = false;
    // The first argument that looks like an option and is none of ours: refused with the usage
    // text and status 2, before anything else, rather than taken for a link.
    std::optional<std::string> unknown_option;
};

// The exit status of a refused command line, as getopt-style programs use it.
inline constexpr int USAGE_STATUS = 2;

// What --help prints.
std::string usage_text();

CommandLine read_command_line(int argc, const char* const* argv);

}  // namespace orvia_lib
