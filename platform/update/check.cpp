/*
 * Asks the configured endpoints in turn whether a newer version exists. For each one,
 * check_for_update fills in the placeholders, ask makes the request, and read_offer turns the JSON
 * of a 200 answer into an offer or into nothing when it is not newer. The first endpoint that
 * gives a usable answer decides, and "no update" is such an answer. Errors are gathered and
 * returned together only when every endpoint has failed.
 */
#include "platform/update/check.hpp"

#include "platform/update/request_options.hpp"

#include "platform/curl/client.hpp"
#include "platform/curl/http_status.hpp"
#include "platform/json/strict.hpp"
#include "platform/semver/semver.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace orvia::update {

namespace {

// The search resumes behind the inserted text, so a value that itself contains the pattern is not
// replaced again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Text that is too short gives false rather than a read past its end, which lets is_rfc3339 probe
// positions freely.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// "2026-12-18T04:05:06Z", "2026-12-18T04:05:06.5+01:00" (RFC 3339's date-time).
bool is_rfc3339(std::string_view text) {
    // The size is tested before any single character is read. 20 is the shortest accepted form: 19
    // characters up to the seconds, then a one-letter zone.
    if (!digits(text, 0, 4) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
        !digits(text, 8, 2) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2) ||
        text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2))
        return false;
    std::size_t at = 19;
    if (text[at] == '.') {
        const std::size_t start = ++at;
        while (digits(text, at, 1)) ++at;
        // A point must be followed by at least one digit, so "04:05:06.Z" is refused.
        if (at == start) return false;
    }
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
           digits(zone, 4, 2);
}

// The last argument ends the error message: it is empty for a flat answer and names the platform
// for a nested one.
Result<std::string> text_field(const nlohmann::json& object, const char* key, std::string_view where) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return fail(fmt::format("the answer has no text \"{}\"{}", key, where));
    return found->get<std::string>();
}

// Separates a 204, which has no body to read, from a 200 whose body still has to be parsed.
struct Asked {
    bool no_update = false;
    std::string body;
};

Result<Asked> ask(const std::string& url, const Transport& transport) {
    // Tested before a client is created, so an address with another scheme causes no request. The
    // prefix is matched as written, in lower case.
    if (!url.starts_with("https://")) return fail(fmt::format("{} is not an https address", curl::url_for_log(url)));
    curl::Client client;
    if (!client) return fail("the HTTP client could not be created");
    curl::Options options = update_request_options(transport);
    options.timeouts.total = transport.check_timeout;
    options.max_body_bytes = MAX_ANSWER_BYTES;
    const curl::Response response = client.perform({"GET", url, {{"Accept", "application/json"}}}, options);
    const std::string where = curl::url_for_log(url);
    switch (response.failure) {
        case curl::Failure::None: break;
        case curl::Failure::BodyTooLarge:
            return fail(fmt::format("{}: the answer is larger than {} bytes", where, MAX_ANSWER_BYTES));
        case curl::Failure::Transport:
            // The address itself began with https, so the message for this code speaks of
            // redirects as well.
            if (response.code == CURLE_UNSUPPORTED_PROTOCOL)
                return fail(fmt::format("{}: only https is allowed, also for redirects ({})", where, response.error_text()));
            return fail(fmt::format("{}: {}", where, response.error_text()));
        default: return fail(fmt::format("{}: the request could not be made ({})", where, response.error_text()));
    }
    const int status = response.head.code();
    if (status == 204) return Asked{true, {}};
    if (status != 200) return fail(fmt::format("{}: the server answered {}", where, curl::status_text(status)));
    return Asked{false, response.body};
}

}  // namespace

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch) {
    std::string out(endpoint);
    for (const auto& [name, value] : {std::pair{std::string_view("current_version"), current_version},
                                      std::pair{std::string_view("target"), target},
                                      std::pair{std::string_view("arch"), arch}}) {
        // Braces in an address may already be percent-encoded, with upper-case or lower-case hex
        // digits, so each name is looked for in three spellings. With target "linux", both
        // "/{{target}}" and "/%7B%7Btarget%7D%7D" become "/linux".
        replace_all(out, "{{" + std::string(name) + "}}", value);
        replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
        replace_all(out, "%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return out;
}

Result<std::optional<UpdateOffer>> read_offer(std::string_view body, std::string_view current_version,
                                              std::string_view platform_key) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return fail("the answer is not JSON: " + parsed.error().message);
    const nlohmann::json& answer = *parsed;
    if (!answer.is_object()) return fail("the answer is not a JSON object");

    UpdateOffer offer;
    auto given = text_field(answer, "version", "");
    if (!given) return fail(std::move(given).error());
    // The stock form allows "v1.2.3".
    const std::string& written = *given;
    // Takes off one lower-case "v": "v1.2.3" is parsed and stored as "1.2.3".
    const std::string version = written.substr(written.starts_with('v') ? 1 : 0);
    auto remote = semver::parse(version);
    if (!remote) return fail(fmt::format("the answer's version \"{}\" is not a semantic version", version));
    auto current = semver::parse(current_version);
    if (!current) return fail(fmt::format("the running version \"{}\" is not a semantic version", current_version));
    offer.version = version;

    // A null counts as absent, but a value of another type is an error; pub_date follows the same
    // rule.
    if (auto notes = answer.find("notes"); notes != answer.end() && !notes->is_null()) {
        if (!notes->is_string()) return fail("the answer's \"notes\" is not a text");
        offer.notes = notes->get<std::string>();
    }
    if (auto date = answer.find("pub_date"); date != answer.end() && !date->is_null()) {
        // The type test must come first, because get_ref throws when the value is not a string.
        if (!date->is_string() || !is_rfc3339(date->get_ref<const std::string&>()))
            return fail("the answer's \"pub_date\" is not an RFC 3339 date and time");
        offer.date = date->get<std::string>();
    }
    // Once "platforms" is present it alone counts: a missing entry is an error even if the answer
    // also has a flat "url".
    if (auto platforms = answer.find("platforms"); platforms != answer.end()) {
        if (!platforms->is_object()) return fail("the answer's \"platforms\" is not an object");
        auto entry = platforms->find(std::string(platform_key));
        if (entry == platforms->end() || !entry->is_object())
            return fail(fmt::format("the answer offers nothing for the platform {}", platform_key));
        const std::string where = fmt::format(" for the platform {}", platform_key);
        offer.url = ORVIA_TRY(text_field(*entry, "url", where));
        offer.signature = ORVIA_TRY(text_field(*entry, "signature", where));
    } else {
        offer.url = ORVIA_TRY(text_field(answer, "url", ""));
        offer.signature = ORVIA_TRY(text_field(answer, "signature", ""));
    }
    offer.raw_json = answer;
    // Compared last, so an answer with missing or malformed fields is an error even when its
    // version is not newer. An equal version gives no offer.
    if (semver::compare_precedence(*remote, *current) <= 0) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const CheckRequest& request, const Transport& transport) {
    if (request.endpoints.empty()) return fail("no update endpoint is configured");
    // With the default target and arch this is "linux-x86_64", the key looked up under
    // "platforms".
    const std::string platform_key = request.target + "-" + request.arch;
    std::string causes;
    for (const auto& endpoint : request.endpoints) {
        const std::string url = expand_endpoint(endpoint, request.current_version, request.target, request.arch);
        auto asked = ask(url, transport);
        // Three outcomes share one type: a failed request passes on its error, a 204 becomes an
        // empty optional, and a 200 is left to read_offer.
        Result<std::optional<UpdateOffer>> answer =
            !asked ? Result<std::optional<UpdateOffer>>(fail(std::move(asked).error()))
            : asked->no_update ? Result<std::optional<UpdateOffer>>(std::optional<UpdateOffer>())
                               : read_offer(asked->body, request.current_version, platform_key);
        // An empty optional is a success too, so a "no update" from one endpoint keeps the later
        // ones from being asked.
        if (answer) return answer;
        // The next endpoint may answer; if none does, every cause is told.
        if (!causes.empty()) causes += "; ";
        // The messages of read_offer do not say which endpoint answered, so the address is put
        // before them; errors from ask are taken as they are.
        causes += asked ? fmt::format("{}: {}", curl::url_for_log(url), answer.error().message) : answer.error().message;
    }
    return fail(causes);
}

}  // namespace orvia::update
