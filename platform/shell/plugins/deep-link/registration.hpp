#pragma once
// URL schemes ("orvia") are registered with the desktop through a desktop entry that declares
// x-scheme-handler/<scheme> and is made the default handler with xdg-mime. The desktop then
// starts the program with the URL as its argument; a running instance receives it through the
// single-instance channel.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::shell::deep_link {

struct SchemeHandler {
    std::filesystem::path applications_folder;  // "<data home>/applications"
    std::string desktop_id;                     // "app.orvia-url-handler.desktop"
    std::string display_name;
    std::string program;
    std::vector<std::string> schemes;
    // The launcher an installed package provides ("app.orvia.desktop"); while it is the
    // default handler no entry of our own is written.
    std::string installed_desktop_id;
    std::filesystem::path config_home;  // where the desktop's "mimeapps.list" is
};

Result<std::string> render_handler_entry(const SchemeHandler& handler);
// Writes the entry and makes it the default handler of each scheme.
[[nodiscard]] Result<void> register_schemes(const SchemeHandler& handler);
// Removes the entry and the defaults naming it in "<config home>/mimeapps.list"; the desktop
// then has no handler of ours for the schemes.
[[nodiscard]] Result<void> unregister_schemes(const SchemeHandler& handler);
// Whether the desktop's default handler of `scheme` is our entry.
Result<bool> is_registered(const SchemeHandler& handler, std::string_view scheme);

enum class Registration {
    InstalledLauncher,  // the installed launcher is the default: nothing written
    Current,            // our entry is the default and names this program as it stands
    Written,            // the entry was written (again) and made the default
};
// What a start does: registers unless the installed launcher handles every scheme or our entry
// is the default and unchanged; an entry naming a program that moved is rewritten.
[[nodiscard]] Result<Registration> ensure_registered(const SchemeHandler& handler);

// The arguments that are URLs of one of `schemes` (compared without letter case), in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args,
                                        const std::vector<std::string>& schemes);

}  // namespace orvia::shell::deep_link
