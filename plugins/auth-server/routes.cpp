/*
 * Decides the answer to a parsed request without touching a socket. route_request checks the Host
 * header, splits the target into path and query, and hands over to the callback or the profile
 * handler. The callback handler parses the query, compares the signature with a digest of token
 * and state, and passes a match to on_callback; the profile handler reads the auth store. What the
 * handlers need from outside comes through RouteContext, and they keep no state between requests.
 */
#include "plugins/auth-server/routes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text/escape.hpp"
#include "platform/text/percent.hpp"
#include "platform/text/utf8.hpp"
#include "plugins/auth-server/pages.hpp"

namespace orvia::auth_server {
namespace {

// RouteResponse holds its content type as a view, so these must be constants that outlive the
// response.
constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view JSON = "application/json";
constexpr std::string_view TEXT = "text/plain; charset=utf-8";

// Decodes the escapes before checking UTF-8: "%E4%B8%AD" is one character only once its three
// bytes stand together.
std::string decode_form_component(std::string_view text) {
    return text::to_utf8_lossy(text::percent_decode_form(text));
}

RouteResponse text_response(unsigned status, std::string_view reason) {
    return {status, TEXT, std::string(reason), false};
}

using shell::store::Store;

// The callback wins over the file path; with neither, the caller gets an error rather than an
// empty store.
Result<std::shared_ptr<const Store>> open_auth_store(const RouteContext& context) {
    if (context.open_auth_store) return context.open_auth_store();
    if (context.auth_store_file.empty()) return fail("no application-support folder to hold auth.json");
    return std::shared_ptr<const Store>(ORVIA_TRY(Store::open(context.auth_store_file)));
}

bool host_is_own(std::string_view host, std::uint16_t port) {
    const std::string suffix = fmt::format(":{}", port);
    // With port 8080 the suffix is ":8080". A host without a port fails, and "<=" also refuses a
    // bare ":8080", which has no name.
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
        return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    if (name == "127.0.0.1") return true;
    constexpr std::string_view localhost = "localhost";
    if (name.size() != localhost.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Host names ignore case, so "LocalHost" is folded to lower case, ASCII letters only.
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? name[i] - 'A' + 'a' : name[i];
        if (c != localhost[i]) return false;
    }
    return true;
}

}  // namespace

std::map<std::string, std::string> parse_form_query(std::string_view query) {
    std::map<std::string, std::string> params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        // Without a further "&", amp is npos and substr takes the whole rest; the next line then
        // empties query and ends the loop.
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        // "a=1&&b&a=2=3" gives a the value "2=3" and b an empty one; the empty piece is skipped.
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Decoding comes after splitting, so an escaped "%26" or "%3D" stays part of its value.
        params[decode_form_component(name)] = decode_form_component(value);
    }
    return params;
}

std::string redirect_check_digest(std::string_view token, std::string_view state) {
    // Token "t" and state "s" give "t:s:t".
    const std::string text = fmt::format("{0}:{1}:{0}", token, state);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};  // an empty expectation never matches: the callback fails closed
    std::string hex;
    // Two digits per byte, zero-padded: 10 becomes "0a", and the 16 bytes of MD5 make 32
    // characters.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

bool redirect_check_matches(std::string_view signature, std::string_view expected) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree
    // first. The test for empty matters too: two empty strings would compare equal.
    if (expected.empty() || signature.size() != expected.size()) return false;
    return CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

RouteResponse handle_auth_callback(const RouteContext& context, std::string_view query, bool emit) {
    auto params = parse_form_query(query);
    // operator[] yields an empty string for an absent name, so a missing parameter and an empty
    // one are treated alike below.
    const std::string token = params["token"];
    const std::string state = params["state"];
    const std::string signature = params["signature"];
    // Logs only which parameters were present, never their values.
    log_server_line(context, LogLevel::info,
             fmt::format("Received an auth callback: has_token={}, has_state={}, has_signature={}",
                         !token.empty(), !state.empty(), !signature.empty()));
    // Failures also answer 200: the browser is to show the page, whose text carries the outcome.
    if (token.empty() || state.empty() || signature.empty())
        return {200, HTML, std::string(failure_page()), false};
    if (!redirect_check_matches(signature, redirect_check_digest(token, state)))
        return {200, HTML, std::string(failure_page()), false};
    // Returns nothing, so the success page follows whether or not the event was delivered.
    if (emit && context.on_callback) context.on_callback(AuthCallbackPayload{token, state});
    return {200, HTML, std::string(success_page()), false};
}

RouteResponse handle_auth_profile(const RouteContext& context) {
    // The one answer for every failure below, whether the store cannot be opened or an entry is
    // missing; its body is still valid JSON.
    const RouteResponse signed_out{401, JSON, "null", false};
    auto store = open_auth_store(context);
    if (!store) {
        log_server_line(context, LogLevel::warning,
                 fmt::format("Failed to open the auth store: {}",
                             text::escape_control_chars(store.error().message)));
        return signed_out;
    }
    const auto token = (*store)->get("token");
    const auto profile = (*store)->get("profile");
    // The token must be a non-empty string, while the profile only has to be present. The type is
    // tested before get_ref, which throws on a mismatch.
    if (!token || !token->is_string() || token->get_ref<const std::string&>().empty() || !profile)
        return signed_out;
    // nlohmann's object keeps keys sorted: "profile" comes before "token", as required.
    const nlohmann::json answer{{"profile", nlohmann::json(*profile)}, {"token", nlohmann::json(*token)}};
    // Compact output with non-ASCII text left unescaped. The replace handler turns invalid UTF-8
    // into U+FFFD where dump would otherwise throw.
    return {200, JSON, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            false};
}

void log_server_line(const RouteContext& context, LogLevel level, std::string_view text) {
    // Without a log sink the line is dropped.
    if (context.log) context.log(level, "server", std::string(LOG_PREFIX) + std::string(text));
}

RouteResponse route_request(const RouteContext& context, const RouteRequest& request,
                            std::uint16_t port) {
    // Comes before the routing, so a foreign Host gets 403 for any path, known or not.
    if (!request.host || !host_is_own(*request.host, port)) return text_response(403, "Forbidden");
    // "/auth/callback?token=a#x" gives the path "/auth/callback" and the query "token=a". When "#"
    // comes first, a later "?" belongs to the fragment and the query stays empty.
    const std::size_t end_of_path = request.target.find_first_of("?#");
    const std::string_view path = request.target.substr(0, end_of_path);
    std::string_view query;
    if (end_of_path != std::string_view::npos && request.target[end_of_path] == '?') {
        query = request.target.substr(end_of_path + 1);
        query = query.substr(0, query.find('#'));
    }
    const bool is_callback = path == "/auth/callback";
    // The path is compared as sent, without decoding, so "/auth/callback/" gets 404. An unknown
    // path is refused before the method is looked at.
    if (!is_callback && path != "/auth/profile") return text_response(404, "Not Found");
    if (request.method != "GET" && request.method != "HEAD") {
        auto response = text_response(405, "Method Not Allowed");
        response.allow_get_head = true;
        return response;
    }
    // A HEAD asks for the headers alone: it sees the same page but signs nobody in.
    if (is_callback) return handle_auth_callback(context, query, /*emit=*/request.method == "GET");
    return handle_auth_profile(context);
}

std::string to_json_text(const AuthCallbackPayload& payload) {
    // ordered_json keeps the order written here, token before state; the plain json type would
    // sort the keys.
    const nlohmann::ordered_json json{{"token", payload.token}, {"state", payload.state}};
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvia::auth_server
