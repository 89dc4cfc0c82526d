#include "native-host/runtime_descriptor.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "platform/fs/read_user_file.hpp"
#include "platform/text/utf8.hpp"

namespace orvia::native_host {
namespace {

// The runtime writes a few hundred bytes; anything near the bound is not a descriptor.
constexpr std::size_t MAX_DESCRIPTOR_BYTES = 1024 * 1024;

Result<std::string> read_descriptor_text(const std::filesystem::path& path) {
    auto text = files::read_user_file(path, MAX_DESCRIPTOR_BYTES);
    if (!text.ok()) return fail(std::move(text).error().message);
    if (!text::is_valid_utf8(*text)) return fail(std::string(text::INVALID_UTF8_STREAM));
    return std::move(text).value();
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
    // One append: each one splits the whole path into its parts again.
    return base / "data/runtime/chrome/connection.json";
}

Result<RuntimeConnectionDescriptor> parse_descriptor(std::string_view text) {
    return orvia::json::parse_value<RuntimeConnectionDescriptor>(text);
}

Result<LocatedDescriptor, RuntimeDescriptorError> read_descriptor(const EnvironmentLookup& env) {
    using E = RuntimeDescriptorError;
    const auto base = descriptor_base_folder(env);
    if (!base) return fail(E{E::NoHome{}});
    auto path = descriptor_path(*base);

    // Read first: the file status, which tells a missing file from an unreadable one, is needed
    // only when that fails, and every request reads the file anew.
    auto text = read_descriptor_text(path);
    if (!text.ok()) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return fail(E{E::Missing{path}});
        return fail(E{E::ReadFailed{path, text.error().message}});
    }

    // The same text always reads as the same descriptor: a file unchanged since the last request
    // is read but not parsed again.
    thread_local std::string last_text;
    thread_local RuntimeConnectionDescriptor last_descriptor;
    if (!last_text.empty() && *text == last_text) return LocatedDescriptor{std::move(path), last_descriptor};

    auto descriptor = parse_descriptor(*text);
    if (!descriptor.ok()) return fail(E{E::Invalid{path, descriptor.error().message}});
    if (descriptor->protocol_version != 1) return fail(E{E::ProtocolMismatch{descriptor->protocol_version}});

    last_text = std::move(text).value();
    last_descriptor = *descriptor;
    return LocatedDescriptor{std::move(path), std::move(descriptor).value()};
}

}  // namespace orvia::native_host
