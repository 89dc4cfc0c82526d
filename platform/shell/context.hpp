#pragma once
// What the application gives the shell when it is built: identity, package information, the
// default window icon, the capability check and the handlers of its own URL schemes.

#include "platform/shell/commands.hpp"
#include "platform/shell/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvia::shell {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
};

struct SchemeRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string webview;  // label of the requesting webview
    std::string origin;   // the Origin the engine sent (not the page's claim)
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct ShellContext {
    std::string identifier;    // "app.orvia": names the per-user folders
    std::string product_name;  // "Talvoro"
    std::string version;
    PackageInfo package;
    std::vector<std::uint8_t> default_window_icon;  // encoded image bytes
    JsonValue config = JsonValue::object();         // the application configuration, as JSON
    // Origin of the application's own pages; window URLs starting with "/" resolve against it.
    std::string app_url = "orvia-ui://localhost";
    // Decides every "plugin:" command call. None: every plugin command is refused.
    CapabilityCheck capability_check;
    std::map<std::string, SchemeHandler> schemes;  // scheme name -> handler
};

}  // namespace orvia::shell
