/*
 * Fills the shell's context from the application context. Identity data is copied once, while the
 * capability check and the two scheme handlers are closures that run later, on each call or
 * request. Every closure holds a shared pointer to the application context, so that context lives
 * as long as a handler does. The interface's scheme answers from the embedded table; the asset
 * scheme answers with an open file, judged by a scope resolved once here. For a plugin that needs
 * the grants behind the yes or no, authorization_of builds the same origin from the call.
 */
#include "context/shell_context.hpp"

#include <cctype>

#include "context/generated_data.hpp"
#include "context/serving.hpp"
#include "platform/url/url.hpp"
#include "platform/shell/wire_names.hpp"

namespace orvia::context {

namespace {

// Header names compare without regard to case, so "range" finds "Range", and the first match wins.
// The result is a view of the request's own text and must not outlive it.
std::optional<std::string_view> header(const shell::SchemeRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        // The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F
        // can be.
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return std::string_view(value);
    }
    return std::nullopt;
}

// The path of a scheme URL, still percent-encoded; none when the URL does not parse.
std::optional<std::string> url_path(const std::string& text) {
    auto parsed = url::parse(text);
    if (!parsed) return std::nullopt;
    return parsed->pathname();
}

shell::SchemeResponse text_response(int status, std::string text) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

Result<shell::ShellContext> make_shell_context(std::shared_ptr<const AppContext> context, const FolderResolver& folders,
                                               WarningSink warn) {
    shell::ShellContext out;
    const auto& identity = context->configuration.identity;
    out.identifier = identity.identifier;
    out.product_name = identity.product_name;
    out.version = identity.version;
    out.package = {context->package_info.name, semver::to_string(context->package_info.version),
                   std::string(context->package_info.authors), std::string(context->package_info.description),
                   std::string(context->package_info.crate_name)};
    out.default_window_icon.assign(generated::icon_png.begin(), generated::icon_png.end());
    out.config = shell::JsonValue::parse(generated::configuration_json);

    // Pages of the application's scheme send its base as their Origin.
    const std::string app_origin = out.app_url;
    const auto app_scheme = out.app_url.substr(0, out.app_url.find(':'));

    out.capability_check = [context](const shell::CapabilityQuery& q) -> Result<void> {
        return context->capabilities.check(q.plugin, q.command, CallOrigin{q.window, q.webview, q.url, q.local});
    };

    out.schemes[app_scheme] = [context](const shell::SchemeRequest& request) {
        // The path stays percent-encoded because serve_app_request decodes it. Decoding here as
        // well would turn "%2541" into "%41" and then into "A".
        const auto path = url_path(request.url);
        if (!path) return text_response(400, "bad request");
        auto served = serve_app_request(*context->assets, *path, context->configuration.app.security.csp);
        // Reached only when "/index.html", the last candidate for every path, cannot be loaded
        // either.
        if (!served) return text_response(404, served.error().message);
        shell::SchemeResponse response{200, {{"Content-Type", std::string(served->mime_type)}},
                                       std::string(served->body.begin(), served->body.end())};
        if (served->content_security_policy)
            response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
        return response;
    };

    // Held by shared pointer, so copies of the handler use one scope.
    auto scope = std::make_shared<const AssetScope>(
        ORVIA_TRY(AssetScope::resolve(context->configuration.app.security.asset_scope, folders)));
    out.schemes[shell::ASSET_SCHEME] = [context, scope, app_origin, warn](const shell::SchemeRequest& request) {
        // The backend vouches for the requesting document; an Origin the engine sent must agree.
        const bool own = request.own_document &&
                         (request.origin.empty() || is_own_origin(*context, app_origin, request.origin));
        const auto path = url_path(request.url);
        if (!path) return text_response(400, "bad request");
        AssetResponse r = serve_asset(*scope, {*path, own, header(request, "Range")});
        // An empty sink is allowed; calling an empty std::function would throw.
        if (r.log_warning && warn) warn(*r.log_warning);
        shell::SchemeResponse response{r.status, std::move(r.headers), {}, nullptr};
        // release() hands the descriptor over, so r no longer closes it. Only the range travels
        // with it; no bytes are read here.
        if (r.file) response.file = std::make_shared<const shell::FileBody>(r.file.release(), r.offset, r.length);
        // A file shown as a document runs no script and names no referrer: it must not learn
        // (and pass on) the secret its URL carries.
        response.headers.emplace_back("Content-Security-Policy", "sandbox");
        response.headers.emplace_back("Referrer-Policy", "no-referrer");
        // The grant names the requesting origin and goes to own pages only. Without an Origin
        // there is nothing to name.
        if (own && !request.origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
        return response;
    };
    return out;
}

Result<Authorization> authorization_of(const AppContext& context, const shell::CommandCall& call) {
    const CallOrigin origin{call.caller.window, call.caller.webview, call.caller.url, call.caller.local};
    // Without a plugin the bare command name is the key.
    if (call.plugin.empty()) return context.capabilities.authorize(call.name, origin);
    return context.capabilities.authorize(shell::command_key(call.plugin, call.name), origin);
}

}  // namespace orvia::context
