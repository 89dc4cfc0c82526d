#pragma once
// The update check: each endpoint in order, its placeholders filled in, asked with a GET over
// https alone (redirects included) with a bounded answer and a time-out. 204 means no update;
// 200 carries the offer as JSON, either flat ({"version", "notes", "pub_date", "url",
// "signature"}) or with the address and signature under "platforms"."linux-x86_64". An offer
// whose version is not newer than the running one is no update. Every failure (no answer, a
// TLS failure, another status, an answer that is not such an object) is an error with its cause.
//
//   update::CheckRequest request{settings.endpoints, "0.1.4"};
//   auto offer = ORVIA_TRY(update::check_for_update(request));   // std::nullopt: none

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace orvia::update {

inline constexpr std::string_view TARGET = "linux";
inline constexpr std::string_view ARCH = "x86_64";
inline constexpr std::uint64_t MAX_ANSWER_BYTES = 1u << 20;

// How requests to the update server are made.
struct Transport {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};  // the whole check request
    std::chrono::seconds stall_timeout{60};  // a download that moves no byte for this long fails
    // Trusted authorities instead of the system's: set by tests for their own authority only.
    std::optional<std::string> ca_file;
};

struct CheckRequest {
    std::vector<std::string> endpoints;
    std::string current_version;
    std::string target{TARGET};
    std::string arch{ARCH};
};

struct UpdateOffer {
    std::string version;              // as semver reads it, without a leading "v"
    std::string notes;                // "notes", empty when absent
    std::optional<std::string> date;  // "pub_date" as given (RFC 3339)
    std::string url;                  // of the package
    std::string signature;            // minisign signature file, one line of Base64
    nlohmann::json raw_json;          // the whole answer
};

// Replaces "{{current_version}}", "{{target}}" and "{{arch}}", raw or percent-encoded.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            std::string_view target = TARGET, std::string_view arch = ARCH);

// The offer of a 200 answer, or none when it is not newer than `current_version`.
[[nodiscard]] Result<std::optional<UpdateOffer>> read_offer(std::string_view body, std::string_view current_version,
                                                            std::string_view platform_key);

[[nodiscard]] Result<std::optional<UpdateOffer>> check_for_update(const CheckRequest& request,
                                                                  const Transport& transport = {});

}  // namespace orvia::update
