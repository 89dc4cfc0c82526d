#pragma once
// The runtime connection descriptor "connection.json" that the agent runtime writes under the
// agent home. The host reads it afresh for every request that concerns the runtime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/result.hpp"
#include "platform/json/args.hpp"

namespace orvia::native_host {

struct RuntimeConnectionDescriptor {
    std::uint32_t protocol_version = 0;
    std::uint32_t pid = 0;
    std::string runtime_version;
    std::string ws_url;
    std::uint64_t updated_at = 0;
};
// Keys are the camelCase forms: "protocolVersion", "pid", "runtimeVersion", "wsUrl", "updatedAt".
ORVIA_JSON_RECORD(RuntimeConnectionDescriptor, protocol_version, pid, runtime_version, ws_url, updated_at)

struct RuntimeDescriptorError {
    struct Missing {
        std::filesystem::path path;
    };
    struct NoHome {};
    struct ReadFailed {
        std::filesystem::path path;
        std::string text;
    };
    struct Invalid {
        std::filesystem::path path;
        std::string text;
    };
    struct ProtocolMismatch {
        std::uint32_t protocol_version;
    };
    std::variant<Missing, NoHome, ReadFailed, Invalid, ProtocolMismatch> variant;
};

struct LocatedDescriptor {
    std::filesystem::path path;
    RuntimeConnectionDescriptor descriptor;
};

// An environment variable's value when it is set and valid UTF-8.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// ORVIA_HOME verbatim, else HOME/.orvia, else USERPROFILE/.orvia.
std::optional<std::filesystem::path> descriptor_base_folder(const EnvironmentLookup& env);
std::filesystem::path descriptor_path(const std::filesystem::path& base);

// Parses the file's text: an object with the five keys (others ignored) or an array of the
// five values in order. The error text is the reader's.
Result<RuntimeConnectionDescriptor> parse_descriptor(std::string_view text);

Result<LocatedDescriptor, RuntimeDescriptorError> read_descriptor(
    const EnvironmentLookup& env = process_environment);

}  // namespace orvia::native_host
