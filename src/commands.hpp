#pragma once
// The application's own commands (called by bare name, from its own pages only) and the
// page-load hook of the tessary feature: module windows, the in-app browser's loading state
// and the desktop user agent for the video site.

#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/command_set.hpp"
#include "platform/url/url.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvia_lib {

using namespace orvia;

inline constexpr const char* MODULE_WINDOW_PREFIX = "tessary-module-";
inline constexpr const char* INPUT_OVERLAY_LABEL = "tessary-input-overlay";
inline constexpr const char* MAIN_BROWSER_CONTENT_PREFIX = "tessary-main-browser-content-";
inline constexpr const char* BROWSER_CONTENT_PREFIX = "tessary-browser-content-";
inline constexpr const char* BROWSER_LOADING_CHANGED_EVENT = "tessary-browser-loading-changed";
inline constexpr double INPUT_OVERLAY_CORNER_RADIUS = 18.0;
inline constexpr const char* TRUNCATION_MARKER = "… [truncated]";
inline constexpr size_t FRONTEND_MESSAGE_LIMIT = 512;
inline constexpr size_t FRONTEND_CONTEXT_LIMIT = 4096;

struct FrontendLogRequest {
    std::string level;
    std::string target;
    std::string message;
    std::optional<std::string> context;
};

// "tessary-browser-loading-changed": {"moduleId": ..., "loading": ...}.
struct BrowserLoadingChanged {
    std::string module_id;
    bool loading = false;
};

// The eight commands (an empty plugin name: invoked by their bare names) and the events
// "tessary-browser-loading-changed" and "tessary-module-window-closed", declared once
// (platform/shell/command_set.hpp).
const shell::CommandSet& command_set();
inline const shell::PluginCatalogue& catalogue() { return command_set().catalogue(); }

// The keys the two events are emitted through.
struct AppEvents {
    shell::EventKey<BrowserLoadingChanged> browser_loading_changed;
    shell::EventKey<std::string> module_window_closed;  // the module's id
};
const AppEvents& app_events();

// The dispatcher of the eight commands; names are matched exactly.
shell::InvokeHandler app_invoke_handler();

// Writes one interface log line under the target "frontend".
void frontend_log(const FrontendLogRequest& request);
// The first `max_chars` Unicode scalar values, with the marker when anything was cut.
std::string truncate_log_text(std::string_view text, size_t max_chars);
// "frontend::" and the trimmed target with every character outside [A-Za-z0-9-.:_] as "_".
std::string frontend_target_name(std::string_view target);

namespace commands {
std::string tessary_module_window_label(std::string_view module_id);
Result<url::Url> tessary_browser_url(std::string_view text);
std::optional<std::string> tessary_browser_user_agent(const url::Url& url);
std::string_view video_site_domain();
std::string_view desktop_user_agent();
}  // namespace commands

void on_tessary_page_load(shell::AppHandle& app, const shell::Webview& webview, const shell::PageLoad& load);

}  // namespace orvia_lib
