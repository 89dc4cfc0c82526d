#include "native-host/runtime_descriptor.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/strict.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"

namespace orvia::native_host {
namespace {

using json = nlohmann::json;

constexpr const char* RECORD = "struct RuntimeConnectionDescriptor";

std::string describe_type(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

template <class Unsigned>
Result<Unsigned> read_unsigned(const json& value, const char* field, const char* expected) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= std::numeric_limits<Unsigned>::max()) return static_cast<Unsigned>(number);
        return fail(fmt::format("invalid value: integer `{}`, expected {} for `{}`", number, expected, field));
    }
    if (value.is_number_integer()) {
        return fail(fmt::format("invalid value: integer `{}`, expected {} for `{}`",
                                value.get<std::int64_t>(), expected, field));
    }
    return fail(fmt::format("invalid type: {}, expected {} for `{}`", describe_type(value), expected, field));
}

Result<std::string> read_string(const json& value, const char* field) {
    if (value.is_string()) return value.get<std::string>();
    return fail(fmt::format("invalid type: {}, expected a string for `{}`", describe_type(value), field));
}

constexpr const char* FIELDS[] = {"protocolVersion", "pid", "runtimeVersion", "wsUrl", "updatedAt"};

Result<RuntimeConnectionDescriptor> from_values(const json* values[5]) {
    RuntimeConnectionDescriptor descriptor;
    descriptor.protocol_version = ORVIA_TRY(read_unsigned<std::uint32_t>(*values[0], FIELDS[0], "u32"));
    descriptor.pid = ORVIA_TRY(read_unsigned<std::uint32_t>(*values[1], FIELDS[1], "u32"));
    descriptor.runtime_version = ORVIA_TRY(read_string(*values[2], FIELDS[2]));
    descriptor.ws_url = ORVIA_TRY(read_string(*values[3], FIELDS[3]));
    descriptor.updated_at = ORVIA_TRY(read_unsigned<std::uint64_t>(*values[4], FIELDS[4], "u64"));
    return descriptor;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(text::io_error_text(errno));
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            return fail(text::io_error_text(error_number));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!text::is_valid_utf8(text)) return fail(std::string(text::INVALID_UTF8_STREAM));
    return text;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> descriptor_base_folder(const EnvironmentLookup& env) {
    if (auto home = env("ORVIA_HOME")) return std::filesystem::path(*home);
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (auto folder = env(name)) return std::filesystem::path(*folder) / ".orvia";
    }
    return std::nullopt;
}

std::filesystem::path descriptor_path(const std::filesystem::path& base) {
    return base / "data" / "runtime" / "chrome" / "connection.json";
}

Result<RuntimeConnectionDescriptor> parse_descriptor(std::string_view text) {
    auto parsed = orvia::json::parse_strict(text);
    if (!parsed.ok()) return fail(std::move(parsed).error());
    const json& root = *parsed;

    const json* values[5] = {};
    if (root.is_object()) {
        for (int i = 0; i < 5; ++i) {
            auto found = root.find(FIELDS[i]);
            if (found == root.end()) return fail(fmt::format("missing field `{}`", FIELDS[i]));
            values[i] = &*found;
        }
    } else if (root.is_array()) {
        if (root.size() != 5) {
            return fail(fmt::format("invalid length {}, expected {} with 5 elements", root.size(), RECORD));
        }
        for (int i = 0; i < 5; ++i) values[i] = &root[static_cast<std::size_t>(i)];
    } else {
        return fail(fmt::format("invalid type: {}, expected {}", describe_type(root), RECORD));
    }
    return from_values(values);
}

Result<LocatedDescriptor, RuntimeDescriptorError> read_descriptor(const EnvironmentLookup& env) {
    using E = RuntimeDescriptorError;
    const auto base = descriptor_base_folder(env);
    if (!base) return fail(E{E::NoHome{}});
    auto path = descriptor_path(*base);

    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return fail(E{E::Missing{path}});

    auto text = read_whole_file(path);
    if (!text.ok()) return fail(E{E::ReadFailed{path, text.error().message}});

    auto descriptor = parse_descriptor(*text);
    if (!descriptor.ok()) return fail(E{E::Invalid{path, descriptor.error().message}});
    if (descriptor->protocol_version != 1) return fail(E{E::ProtocolMismatch{descriptor->protocol_version}});

    return LocatedDescriptor{std::move(path), std::move(descriptor).value()};
}

}  // namespace orvia::native_host
