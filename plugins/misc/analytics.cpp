/*
 * Sends single analytics events to the GA4 collect endpoint as JSON over HTTPS. The command moves
 * the work to a blocking thread, where track_event checks the name and the secret, builds the
 * cleaned parameters and a client id derived from the device fingerprint, and posts them. Unusable
 * parameters are dropped, and an unusable event name or an empty secret ends the call quietly with
 * success; failures while sending are returned. Concurrent sends share one connection cache, which
 * is the only state kept between calls.
 */
#include "plugins/misc/analytics.hpp"

#include "libs/log-setup/log.hpp"
#include "libs/utils/fingerprint.hpp"
#include "libs/utils/system_info.hpp"
#include "platform/curl/client.hpp"
#include "platform/curl/http_status.hpp"
#include "platform/shell/app.hpp"
#include "platform/text/percent.hpp"
#include "platform/text/unicode_space.hpp"
#include "platform/text/utf8.hpp"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#ifndef ORVIA_GA4_API_SECRET_HEX
#error "ORVIA_GA4_API_SECRET_HEX must come from the build"
#endif
#ifndef ORVIA_GA4_MEASUREMENT_ID
#error "ORVIA_GA4_MEASUREMENT_ID must come from the build"
#endif
#ifndef ORVIA_GA4_HOST
#error "ORVIA_GA4_HOST must come from the build"
#endif

namespace orvia::misc {

namespace {

constexpr const char* TARGET = "misc::ga";
// Counting bytes is enough here, because accepted names are pure ASCII.
constexpr std::size_t MAX_NAME_BYTES = 40;
constexpr std::size_t MAX_STRING_CHARACTERS = 100;

// The build passes the secret in hex (CMake's string(HEX)), so that any character survives the
// compiler's command line.
std::string decode_hex(std::string_view hex) {
    std::string out;
    // Two digits make one byte: "41" gives 4 * 16 + 1 = 65, the letter A. A single digit left at
    // the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(text::hex_digit_value(hex[i]) * 16 + text::hex_digit_value(hex[i + 1])));
    return out;
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Advances by whole UTF-8 sequences, so the cut never splits one: one character of "éa" ends
    // at byte 2. Text shorter than the limit is returned entire.
    for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) at += text::next_utf8(text, at).length;
    return std::string(text.substr(0, at));
}

// The process-wide connection cache (with DNS answers and TLS sessions) that concurrent events share.
Result<std::shared_ptr<curl::Share>> shared_connections() {
    static std::mutex mutex;
    static std::shared_ptr<curl::Share> stored;
    {
        std::lock_guard lock(mutex);
        if (stored) return stored;
    }
    // Built outside the lock, so first calls at the same moment may each build one; the first
    // stored wins and the others are discarded. A failed build is not remembered, so the next
    // event tries again.
    std::shared_ptr<curl::Share> built = curl::Share::create();
    if (!built) return fail("Failed to build GA4 client");
    std::lock_guard lock(mutex);
    if (!stored) stored = std::move(built);  // a concurrent first call may have stored one
    if (!stored) return fail("Failed to initialize GA4 client");
    return stored;
}

bool is_connect_error(CURLcode code) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
}

}  // namespace

GaSettings GaSettings::from_build() {
    return GaSettings{decode_hex(ORVIA_GA4_API_SECRET_HEX), ORVIA_GA4_MEASUREMENT_ID,
                      std::string("https://") + ORVIA_GA4_HOST + "/mp/collect"};
}

// Accepts 1 to 40 bytes, starting with a letter and going on with letters, digits or underscores:
// "app_open" passes, "2nd_run" and "_x" do not. The explicit ASCII ranges keep the locale out of
// it and refuse every byte of a non-ASCII character.
bool is_valid_ga_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_NAME_BYTES) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(name.front())) return false;
    for (char c : name.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

// Entries that cannot be sent are left out without an error. Keys are trimmed first, so two raw
// keys can become one; the later in map order then overwrites the earlier, as "a " does with "a".
nlohmann::json sanitize_params(const std::map<std::string, GaParamValue>& params) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [raw_key, value] : params) {
        const std::string key(text::trim_unicode(raw_key));
        if (!is_valid_ga_name(key)) continue;
        if (const auto* text_value = std::get_if<std::string>(&value)) {
            const std::string_view trimmed = text::trim_unicode(*text_value);
            if (trimmed.empty()) continue;
            out[key] = first_characters(trimmed, MAX_STRING_CHARACTERS);
        } else if (const auto* number = std::get_if<double>(&value)) {
            // JSON has no form for NaN or infinity; the library would write null.
            if (!std::isfinite(*number)) continue;
            out[key] = *number;
        } else {
            out[key] = std::get<bool>(value);
        }
    }
    return out;
}

nlohmann::json build_ga_event(const GaAppFacts& app, std::string_view name,
                              const std::map<std::string, GaParamValue>& params) {
    nlohmann::json p = sanitize_params(params);
    // Defaults fill gaps only, so a caller's own value wins. A caller's value that sanitize_params
    // dropped, such as a blank "platform", counts as a gap.
    auto add = [&p](const char* key, nlohmann::json value) {
        if (!p.contains(key)) p[key] = std::move(value);
    };
    if (name == "app_open") {
        add("app_version", app.app_version);
        add("platform", first_characters(app.platform, MAX_STRING_CHARACTERS));
        add("env", "prod");
    }
    add("engagement_time_msec", 1);
    return p;
}

// The same fingerprint gives the same id on every run, so nothing has to be stored. Changing the
// prefix or the byte order would make each device appear as a new client.
std::string ga_client_id(std::string_view fingerprint) {
    const std::string text = "orvia-ga4-client:" + std::string(fingerprint);
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    auto big_endian = [&digest](std::size_t from) {
        std::uint64_t value = 0;
        // The most significant byte comes first: six zero bytes followed by 1 and 2 give 1 * 256 +
        // 2 = 258. The two calls use digest bytes 0 to 7 and 8 to 15; the second half of the hash
        // is unused.
        for (std::size_t i = from; i < from + 8; ++i) value = (value << 8) | digest[i];
        return value;
    };
    return std::to_string(big_endian(0)) + "." + std::to_string(big_endian(8));
}

std::string form_urlencode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char shifted right would index before the start of
    // HEX. Each byte of a multi-byte character is escaped by itself, so "a b/é" becomes
    // "a+b%2F%C3%A9".
    for (unsigned char c : text) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (kept) out.push_back(static_cast<char>(c));
        else if (c == ' ') out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

Result<void> send_payload(const GaSettings& settings, const std::string& secret, const nlohmann::json& payload) {
    // Held until the function returns, because the options below take only a raw pointer to it.
    auto share = ORVIA_TRY(shared_connections());
    curl::Client client;
    if (!client) return fail("Failed to build GA4 client");
    const std::string url = settings.collect_url + "?measurement_id=" + form_urlencode(settings.measurement_id) +
                            "&api_secret=" + form_urlencode(secret);
    // With the replace handler, invalid UTF-8 in a parameter becomes the replacement character;
    // the default handler would throw.
    curl::Request request{"POST", url, {{"Content-Type", "application/json"}},
                          payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    curl::Options options;
    options.share = share.get();
    options.timeouts.total = settings.timeout;
    // The collect endpoint does not redirect; a redirect is reported as its status, and the
    // secret in the query goes nowhere else.
    options.follow_redirects = false;
    // The transfer stops once the final response's head is in: its body is never read.
    bool head_done = false;
    curl::Sink sink;
    // Returning false stops the transfer, and head_done records that the stop was deliberate.
    sink.on_head = [&head_done](const curl::Head&) {
        head_done = true;
        return false;
    };
    sink.on_body = [](std::string_view) { return true; };

    const curl::Response response = client.perform(request, options, sink);
    if (response.failure == curl::Failure::OutOfMemory || response.failure == curl::Failure::Setup)
        return fail("Failed to build GA4 client");
    const long status = response.head.code();
    // A failure reported after the head arrived may be just the stop requested in on_head, so the
    // status decides then. Only a failure before that point means that no usable answer came.
    if (response.failure != curl::Failure::None && !head_done) {
        // Never the URL: it carries the API secret.
        const CURLcode code = response.code;
        if (status > 0)
            ORVIA_WARN(TARGET, "GA4 request failed")
                .field("is_timeout", code == CURLE_OPERATION_TIMEDOUT)
                .field("is_connect", is_connect_error(code))
                .field("status", status);
        else
            ORVIA_WARN(TARGET, "GA4 request failed")
                .field("is_timeout", code == CURLE_OPERATION_TIMEDOUT)
                .field("is_connect", is_connect_error(code));
        return fail("GA4 request failed");
    }
    // Since redirects are not followed, a 302 ends up here as a failure just as a 404 or 500 does;
    // 204 passes.
    if (status < 200 || status > 299) return fail("GA4 request failed: HTTP " + curl::status_text(status));
    return {};
}

// A skipped event returns success, so the caller cannot tell it from a sent one; the warning in
// the log is the only trace.
Result<void> track_event(const GaAppFacts& app, std::string_view fingerprint, const GaTrackEventRequest& request,
                         const GaSettings& settings) {
    const std::string name(text::trim_unicode(request.name));
    if (!is_valid_ga_name(name)) {
        ORVIA_WARN(TARGET, "Skipping invalid GA4 event").field("event_name", name);
        return {};
    }
    const std::string secret(text::trim_unicode(settings.api_secret));
    if (secret.empty()) {
        ORVIA_WARN(TARGET, "Skipping GA4 event because ORVIA_GA4_API_SECRET is not set").field("event_name", name);
        return {};
    }
    nlohmann::json params = build_ga_event(app, name, request.params);
    std::string keys;
    // Must run before params is moved into the event. Only the keys are collected, so parameter
    // values stay out of the log; a bare "app_open" gives
    // "app_version,engagement_time_msec,env,platform", as the JSON object sorts its keys.
    for (const auto& [key, value] : params.items()) keys += (keys.empty() ? "" : ",") + key;
    nlohmann::json event = nlohmann::json::object();
    event["name"] = name;
    event["params"] = std::move(params);
    nlohmann::json payload = nlohmann::json::object();
    payload["client_id"] = ga_client_id(fingerprint);
    payload["events"] = nlohmann::json::array();
    payload["events"].push_back(std::move(event));
    ORVIA_TRY(send_payload(settings, secret, payload));
    ORVIA_DEBUG(TARGET, "GA4 event dispatched").field("event_name", name).field("param_keys", keys);
    return {};
}

namespace commands {

shell::asio::awaitable<Result<void>> ga_track_event(shell::AppHandle app, TrackArgs args) {
    GaAppFacts facts{app.package_info().version, utils::SystemInfo::current().platform};
    // The closure owns its facts and request, since it runs on another thread. The fingerprint and
    // the settings are obtained inside it, along with the blocking network call, so none of that
    // holds up the coroutine's thread.
    auto work = [facts = std::move(facts), request = std::move(args.event)] {
        return track_event(facts, utils::device_fingerprint(), request, GaSettings::from_build());
    };
    co_return co_await app.runtime().spawn_blocking(std::move(work));
}

}  // namespace commands

}  // namespace orvia::misc
