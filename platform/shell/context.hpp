#pragma once
// What the application gives the shell when it is built: identity, package information, the
// default window icon, the capability check and the handlers of its own URL schemes.

#include "platform/fs/descriptor.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/json.hpp"

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvia::shell {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string crate_name;       // the name the program is built under ("Orvia")
    std::string build_timestamp;  // decimal Unix seconds of the build
};

struct SchemeRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string webview;  // label of the requesting webview
    std::string origin;   // the Origin the engine sent (not the page's claim)
    // The backend proved that one of the application's own documents asked (for the asset
    // scheme: the URL carried the requesting view's secret, which only its own pages are given).
    bool own_document = false;
};

// An open file whose bytes `offset` to `offset + length` are a response's body; closed with it.
struct FileBody {
    files::Descriptor fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    FileBody(int adopted, std::uint64_t from, std::uint64_t count) : fd(adopted), offset(from), length(count) {}
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<const FileBody> file;  // streamed in place of `body`, off the main thread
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
