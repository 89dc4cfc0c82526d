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
};

Result<std::string> render_handler_entry(const SchemeHandler& handler);
// Writes the entry and makes it the default handler of each scheme.
[[nodiscard]] Result<void> register_schemes(const SchemeHandler& handler);
// Removes the entry; the desktop then has no handler of ours for the schemes.
[[nodiscard]] Result<void> unregister_schemes(const SchemeHandler& handler);
// Whether the desktop's default handler of `scheme` is our entry.
Result<bool> is_registered(const SchemeHandler& handler, std::string_view scheme);

// The arguments that are URLs of one of `schemes` (compared without letter case), in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args,
                                        const std::vector<std::string>& schemes);

}  // namespace orvia::shell::deep_link
