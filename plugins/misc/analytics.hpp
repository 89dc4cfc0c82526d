#pragma once
// Analytics events (`ga_track_event`) to the GA4 Measurement Protocol: the event name checked,
// the parameters cleaned, the standard parameters added, a client id derived from the device
// fingerprint, one POST per event. Events that cannot be sent for local reasons (an invalid
// name, no API secret in this build) are dropped with a warning and the call succeeds.
//
// The API secret, the measurement id and the collect host are build settings
// (ORVIA_GA4_API_SECRET, ORVIA_GA4_MEASUREMENT_ID, ORVIA_GA4_HOST); the secret never appears in
// a log line.

#include "platform/base/result.hpp"
#include "platform/json/args.hpp"
#include "platform/json/write.hpp"
#include "platform/shell/catalogue.hpp"
#include "platform/shell/command_set.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace orvia::misc {

// One parameter value: a string, a number (held as a double) or a boolean.
using GaParamValue = std::variant<std::string, double, bool>;

struct GaTrackEventRequest {
    std::string name;
    std::map<std::string, GaParamValue> params;
};
ORVIA_JSON_RECORD(GaTrackEventRequest, name, params)

struct GaSettings {
    std::string api_secret;      // blank: no secret, events are dropped
    std::string measurement_id;
    std::string collect_url;     // "https://<host>/mp/collect"
    std::chrono::milliseconds timeout{3'000};  // until the answer's status and headers are in

    static GaSettings from_build();
};

// What the standard parameters of "app_open" say about the application.
struct GaAppFacts {
    std::string app_version;  // "0.1.4"
    std::string platform;     // SystemInfo's platform ("linux")
};

// An ASCII letter, then letters, digits and "_"; 1 to 40 bytes.
bool is_valid_ga_name(std::string_view name);

// Keys trimmed and checked; strings trimmed, empty ones dropped, at most 100 characters kept;
// numbers kept when finite; booleans kept. Ordered by key.
nlohmann::json sanitize_params(const std::map<std::string, GaParamValue>& params);

// The cleaned parameters with "app_version", "platform" and "env" added to "app_open", and
// "engagement_time_msec" to every event, each only where the caller gave none.
nlohmann::json build_ga_event(const GaAppFacts& app, std::string_view name,
                              const std::map<std::string, GaParamValue>& params);

// Two decimal u64 from the SHA-256 of "orvia-ga4-client:" + fingerprint, joined by ".".
std::string ga_client_id(std::string_view fingerprint);

// application/x-www-form-urlencoded, as browsers write it: A-Z a-z 0-9 * - . _ kept, space as
// "+", every other byte as %XX.
std::string form_urlencode(std::string_view text);

// One POST of the payload; an error text for a transport failure or a status outside 2xx.
Result<void> send_payload(const GaSettings& settings, const std::string& secret, const nlohmann::json& payload);

// The command's body: null on success or when the event is dropped. Blocks: the blocking pool.
Result<void> track_event(const GaAppFacts& app, std::string_view fingerprint, const GaTrackEventRequest& request,
                         const GaSettings& settings);

struct TrackArgs {
    GaTrackEventRequest event;
};
ORVIA_JSON_RECORD(TrackArgs, event)

// The command body (commands.cpp declares it); the POST runs on the blocking pool.
namespace commands {
shell::asio::awaitable<Result<void>> ga_track_event(shell::AppHandle app, TrackArgs args);
}  // namespace commands

}  // namespace orvia::misc

namespace orvia::json {

template <>
struct ValueReader<misc::GaParamValue> {
    static std::string expected() { return "GaParamValue"; }
    static Result<void> read(const nlohmann::json& value, misc::GaParamValue& out, ReadContext&) {
        if (value.is_string()) out = value.get<std::string>();
        else if (value.is_number()) out = value.get<double>();
        else if (value.is_boolean()) out = value.get<bool>();
        else return fail("data did not match any variant of untagged enum GaParamValue");
        return {};
    }
};

}  // namespace orvia::json

// GaParamValue is untagged on the wire: a bare string, number or boolean.
namespace orvia::json {

template <>
struct ValueWriter<misc::GaParamValue> {
    static Written write(const misc::GaParamValue& value) {
        return std::visit([](const auto& held) -> Written { return held; }, value);
    }
};

}  // namespace orvia::json

namespace orvia::shell {

// Untagged on the wire: a bare string, number or boolean.
template <>
struct TypeOf<misc::GaParamValue> {
    static TypeRef describe(TypeCollector& types) {
        return describe_union<std::string, double, bool>(types, "GaParamValue",
                                                         "One parameter value: a string, a number or a boolean.");
    }
};

}  // namespace orvia::shell
