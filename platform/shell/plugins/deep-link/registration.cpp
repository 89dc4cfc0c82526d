/*
 * Builds the desktop entry for a set of URL schemes, makes it their default handler through
 * xdg-mime, and undoes both again. ensure_registered is the entry point that decides: it asks
 * default_handler about each scheme and calls register_schemes only when neither the installed
 * launcher nor an up-to-date entry is in place. Everything that writes or compares the entry goes
 * through render_handler_entry, so the text on disk can be checked byte for byte. No state is kept
 * between calls; the desktop's own files are read afresh each time.
 */
#include "platform/shell/plugins/deep-link/registration.hpp"
#include "platform/shell/plugins/deep-link/mime_defaults.hpp"
#include "platform/text/trim.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/shell/plugins/support/atomic_file.hpp"
#include "platform/shell/plugins/support/desktop_entry.hpp"
#include "platform/shell/plugins/support/spawn.hpp"
#include "platform/text/io_error.hpp"

namespace orvia::shell::deep_link {
namespace {

// Accepts a letter followed by letters, digits, "+", "-" or ".". The narrow set also keeps ";",
// "=" and line breaks out of the MimeType line and the xdg-mime argument, where they would end a
// value or start a new key.
bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}


}  // namespace

// Checks each scheme before anything is returned, so one bad scheme yields no entry at all.
// Schemes {"orvia", "Foo"} give "MimeType=x-scheme-handler/orvia;x-scheme-handler/foo;". "%u" is
// where the desktop puts the single URL, and NoDisplay keeps the entry out of menus.
Result<std::string> render_handler_entry(const SchemeHandler& handler) {
    std::string mime_types;
    for (const std::string& scheme : handler.schemes) {
        if (!valid_scheme(scheme)) return fail(fmt::format("not a URL scheme: {}", scheme));
        mime_types += "x-scheme-handler/" + lower(scheme) + ";";
    }
    return stock::desktop_application_entry(handler.display_name, {handler.program}, "%u",
                                            {"NoDisplay=true", "MimeType=" + mime_types});
}

Result<void> register_schemes(const SchemeHandler& handler) {
    // Rendering comes first because it validates the schemes: a bad one fails here, before a file
    // is written or xdg-mime runs.
    const std::string entry = ORVIA_TRY(render_handler_entry(handler));
    ORVIA_TRY(stock::write_file_atomically(handler.applications_folder / handler.desktop_id, entry));
    // Stops at the first scheme that fails. The entry and the defaults set for earlier schemes
    // then stay, and a later ensure_registered finds the incomplete state and registers again.
    for (const std::string& scheme : handler.schemes) {
        auto ran = ORVIA_TRY(stock::run_program(
            {"xdg-mime", "default", handler.desktop_id, "x-scheme-handler/" + lower(scheme)}));
        if (ran.exit_code != 0)
            return fail(fmt::format("xdg-mime could not register the scheme {} (exit status {})", scheme,
                                    ran.exit_code));
    }
    return {};
}

namespace {

// mimeapps.list without our desktop id in the scheme keys; none when nothing names it.
std::optional<std::string> without_our_defaults(const std::string& list, const SchemeHandler& handler) {
    std::vector<std::string> keys;
    for (const std::string& scheme : handler.schemes) keys.push_back("x-scheme-handler/" + lower(scheme));
    std::string out;
    bool changed = false;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        // A last line without a newline still counts; start then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = list.size();
        const std::string line = list.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        // The whole key must match, so "x-scheme-handler/orvia-x" is not taken for
        // "x-scheme-handler/orvia". Groups are not tracked: the key is edited under [Added
        // Associations] as well as under [Default Applications].
        const bool ours = equals != std::string::npos &&
                          std::find(keys.begin(), keys.end(), text::trim_ascii(line.substr(0, equals))) != keys.end();
        if (!ours) {
            out += line + "\n";
            continue;
        }
        // Rebuilds the value from the ids that are not ours: "other.desktop;ours.desktop;" becomes
        // "other.desktop;".
        std::string kept;
        std::string_view rest = std::string_view(line).substr(equals + 1);
        while (!rest.empty()) {
            const size_t semicolon = rest.find(';');
            const std::string_view id = rest.substr(0, semicolon);
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            if (id.empty()) continue;
            if (id == handler.desktop_id) {
                changed = true;
                continue;
            }
            kept += std::string(id) + ";";
        }
        // A key left without ids is dropped as a whole line instead of staying behind with an
        // empty value.
        if (!kept.empty()) out += line.substr(0, equals + 1) + kept + "\n";
    }
    // Empty tells unregister_schemes to leave the file unwritten.
    if (!changed) return std::nullopt;
    return out;
}

Result<std::optional<std::string>> default_handler(std::string_view scheme) {
    auto where = MimeLookup::from_environment();
    if (!where) return fail(std::string("no home folder to look up the default URL handler in"));
    return default_application(*where, "x-scheme-handler/" + lower(scheme));
}

// Whether an entry of that id is installed: our applications folder (the data home's), then
// XDG_DATA_DIRS'.
bool desktop_entry_installed(const SchemeHandler& handler, const std::string& desktop_id) {
    std::vector<std::filesystem::path> folders{handler.applications_folder};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const size_t colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        // Relative entries are ignored, as the base-directory convention says.
        if (!dir.empty() && dir.front() == '/') folders.push_back(std::filesystem::path(dir) / "applications");
    }
    // With an error code, a folder that is missing or unreadable counts as not holding the entry
    // instead of throwing.
    std::error_code ignored;
    for (const auto& folder : folders)
        if (std::filesystem::is_regular_file(folder / desktop_id, ignored)) return true;
    return false;
}

}  // namespace

Result<void> unregister_schemes(const SchemeHandler& handler) {
    const auto file = handler.applications_folder / handler.desktop_id;
    ORVIA_TRY(stock::check_path_text(file.native()));
    // An entry already gone is no error, so unregistering twice succeeds.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("Failed to remove {}: {}", file.string(), text::io_error_text(errno)));
    // xdg-mime can set a default but not take one back: the line it wrote goes by hand.
    if (handler.config_home.empty()) return fail("the configuration folder is not known");
    const auto list_file = handler.config_home / "mimeapps.list";
    auto list = ORVIA_TRY(stock::read_whole_file(list_file));
    // Without a mimeapps.list there is no default to take back.
    if (!list) return {};
    if (auto edited = without_our_defaults(*list, handler)) ORVIA_TRY(stock::write_file_atomically(list_file, *edited));
    return {};
}

Result<bool> is_registered(const SchemeHandler& handler, std::string_view scheme) {
    if (!valid_scheme(scheme)) return fail(fmt::format("not a URL scheme: {}", scheme));
    std::error_code ignored;
    // A missing entry answers false at once, before the default handler is looked up.
    if (!std::filesystem::exists(handler.applications_folder / handler.desktop_id, ignored)) return false;
    auto id = ORVIA_TRY(default_handler(scheme));
    return id && *id == handler.desktop_id;
}

// Both flags start hopeful and a single scheme that goes elsewhere, or nowhere, clears them. The
// installed launcher is tested first, so it wins without our entry being read.
Result<Registration> ensure_registered(const SchemeHandler& handler) {
    bool installed_handles_all = !handler.installed_desktop_id.empty() &&
                                 desktop_entry_installed(handler, handler.installed_desktop_id);
    bool ours_current = true;
    for (const std::string& scheme : handler.schemes) {
        if (!valid_scheme(scheme)) return fail(fmt::format("not a URL scheme: {}", scheme));
        auto id = ORVIA_TRY(default_handler(scheme));
        if (!id || *id != handler.installed_desktop_id) installed_handles_all = false;
        if (!id || *id != handler.desktop_id) ours_current = false;
    }
    if (installed_handles_all) return Registration::InstalledLauncher;
    if (ours_current) {
        // The entry must still start this program: a build that moved leaves one pointing nowhere.
        auto written = ORVIA_TRY(stock::read_whole_file(handler.applications_folder / handler.desktop_id));
        if (written && *written == ORVIA_TRY(render_handler_entry(handler))) return Registration::Current;
    }
    ORVIA_TRY(register_schemes(handler));
    return Registration::Written;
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
                // Stops at the first match so that a scheme listed twice does not return the URL
                // twice.
                break;
            }
    }
    return urls;
}

}  // namespace orvia::shell::deep_link
