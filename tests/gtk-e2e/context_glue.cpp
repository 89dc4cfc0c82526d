/*
 * Builds the shell's context from an application context, so that the shell can ask for
 * permissions and load content through plain callbacks. Requests for the application's scheme are
 * answered from its assets, and those for `asset` from files within a scope resolved once at
 * setup. The callbacks share ownership of the application context and so may outlive the function
 * that made them.
 */
#include "tests/gtk-e2e/context_glue.hpp"

#include "context/asset_protocol.hpp"
#include "context/serving.hpp"

namespace orvia::e2e {

namespace {

std::string_view url_path(std::string_view url) {
    auto authority = url.find("://");
    if (authority == std::string_view::npos) return "/";
    auto path = url.find('/', authority + 3);
    if (path == std::string_view::npos) return "/";
    url = url.substr(path);
    return url.substr(0, url.find_first_of("?#"));
}

// Header names compare without regard to case, so `range` matches `Range`, and the first match
// wins. The view points into `request`. The casts matter because std::tolower is undefined for
// negative char values.
std::optional<std::string_view> header(const shell::SchemeRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace

Result<shell::ShellContext> make_shell_context(std::shared_ptr<const context::AppContext> app,
                                               std::string resource_folder) {
    const auto& identity = app->configuration.identity;
    shell::ShellContext out;
    out.identifier = identity.identifier;
    out.product_name = identity.product_name;
    out.version = identity.version;
    out.package = shell::PackageInfo{app->package_info.name, identity.version,
                                     std::string(app->package_info.authors),
                                     std::string(app->package_info.description)};
    out.app_url = std::string(APP_SCHEME) + "://localhost";
    const std::string app_origin = out.app_url;

    // Passes on the window, webview and URL behind the call, so the decision can depend on who
    // asks as well as on the command.
    out.capability_check = [app](const shell::CapabilityQuery& query) -> Result<void> {
        return app->capabilities.check(query.plugin, query.command,
                                       context::CallOrigin{query.window, query.webview, query.url, query.local});
    };

    out.schemes[APP_SCHEME] = [app](const shell::SchemeRequest& request) {
        auto served = context::serve_app_request(*app->assets, url_path(request.url), app->configuration.app.security.csp);
        if (!served) return shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, served.error().message};
        shell::SchemeResponse response;
        response.headers.emplace_back("Content-Type", std::string(served->mime_type));
        if (served->content_security_policy)
            response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
        response.body.assign(served->body.begin(), served->body.end());
        return response;
    };

    context::FolderResolver folders(context::FolderResolver::process_environment(), identity.identifier,
                                    std::move(resource_folder));
    auto scope = context::AssetScope::resolve(app->configuration.app.security.asset_scope, folders);
    // A scope that does not resolve fails the whole setup, before any asset handler exists.
    if (!scope) return fail("asset protocol scope: " + scope.error().message);
    auto shared_scope = std::make_shared<const context::AssetScope>(std::move(scope).value());
    out.schemes["asset"] = [app, shared_scope, app_origin](const shell::SchemeRequest& request) {
        context::AssetRequest asset;
        std::string path(url_path(request.url));
        asset.path = path;
        asset.from_own_page = context::is_own_origin(*app, app_origin, request.origin);
        asset.range = header(request, "Range");
        auto served = context::serve_asset(*shared_scope, asset);
        shell::SchemeResponse response{served.status, std::move(served.headers), std::move(served.body)};
        // Without this header a browser hides a cross-origin response from the page's script. It
        // is added whatever the status, so a page can also read a refusal; a request with no
        // origin gets none.
        if (!request.origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
        return response;
    };
    return out;
}

}  // namespace orvia::e2e
