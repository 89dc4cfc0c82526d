#include "native-host/runtime_descriptor.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/json/args.hpp"
#include "platform/text/io_error.hpp"
#include "platform/text/utf8.hpp"

namespace orvia::native_host {
namespace {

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
    return orvia::json::parse_value<RuntimeConnectionDescriptor>(text);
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
