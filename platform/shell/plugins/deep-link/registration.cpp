#include "platform/shell/plugins/deep-link/registration.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/plugins/support/desktop_entry.hpp"
#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::deep_link {
namespace {

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

}  // namespace

Result<std::string> render_handler_entry(const SchemeHandler& handler) {
    std::string mime_types;
    for (const std::string& scheme : handler.schemes) {
        if (!valid_scheme(scheme)) return fail(fmt::format("not a URL scheme: {}", scheme));
        mime_types += "x-scheme-handler/" + lower(scheme) + ";";
    }
    const std::string exec = ORVIA_TRY(stock::desktop_exec_line({handler.program}, "%u"));
    const std::string name = ORVIA_TRY(stock::desktop_string_value(handler.display_name));
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType={}\n",
        name, exec, mime_types);
}

Result<void> register_schemes(const SchemeHandler& handler) {
    const std::string entry = ORVIA_TRY(render_handler_entry(handler));
    ORVIA_TRY(stock::write_file_atomically(handler.applications_folder / handler.desktop_id, entry));
    for (const std::string& scheme : handler.schemes) {
        auto ran = ORVIA_TRY(stock::run_program(
            {"xdg-mime", "default", handler.desktop_id, "x-scheme-handler/" + lower(scheme)}));
        if (ran.exit_code != 0)
            return fail(fmt::format("xdg-mime could not register the scheme {} (exit status {})", scheme,
                                    ran.exit_code));
    }
    return {};
}

Result<void> unregister_schemes(const SchemeHandler& handler) {
    const auto file = handler.applications_folder / handler.desktop_id;
    ORVIA_TRY(stock::check_path_text(file.native()));
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("Failed to remove {}: {}", file.string(), text::io_error_text(errno)));
    return {};
}

Result<bool> is_registered(const SchemeHandler& handler, std::string_view scheme) {
    if (!valid_scheme(scheme)) return fail(fmt::format("not a URL scheme: {}", scheme));
    std::error_code ignored;
    if (!std::filesystem::exists(handler.applications_folder / handler.desktop_id, ignored)) return false;
    auto ran = ORVIA_TRY(stock::run_program({"xdg-mime", "query", "default", "x-scheme-handler/" + lower(scheme)}));
    return ran.exit_code == 0 && trim(ran.out) == handler.desktop_id;
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args,
                                        const std::vector<std::string>& schemes) {
    std::vector<std::string> urls;
    for (const std::string& arg : args) {
        const auto colon = arg.find(':');
        if (colon == std::string::npos || colon + 1 == arg.size()) continue;
        const std::string scheme = lower(std::string_view(arg).substr(0, colon));
        for (const std::string& wanted : schemes)
            if (scheme == lower(wanted)) {
                urls.push_back(arg);
                break;
            }
    }
    return urls;
}

}  // namespace orvia::shell::deep_link
