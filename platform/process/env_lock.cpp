#include "platform/process/env_lock.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/io_error.hpp"

extern char** environ;

namespace orvia::process {
namespace {

std::shared_mutex& environment_mutex() {
    static std::shared_mutex mutex;
    return mutex;
}

Result<void> check_name(std::string_view name) {
    if (name.empty()) return fail("environment variable name is empty");
    if (name.find('=') != std::string_view::npos)
        return fail(fmt::format("environment variable name contains \"=\": {}", name));
    if (name.find('\0') != std::string_view::npos)
        return fail("environment variable name contains a NUL byte");
    return {};
}

Error os_error(int number) { return Error{text::io_error_text(number)}; }

}  // namespace

Result<void> set_env(std::string_view name, std::string_view value) {
    ORVIA_TRY(check_name(name));
    if (value.find('\0') != std::string_view::npos)
        return fail(fmt::format("environment variable value for {} contains a NUL byte", name));
    const std::string name_text(name);
    const std::string value_text(value);
    std::unique_lock lock(environment_mutex());
    if (::setenv(name_text.c_str(), value_text.c_str(), 1) != 0) return fail(os_error(errno));
    return {};
}

Result<void> unset_env(std::string_view name) {
    ORVIA_TRY(check_name(name));
    const std::string name_text(name);
    std::unique_lock lock(environment_mutex());
    if (::unsetenv(name_text.c_str()) != 0) return fail(os_error(errno));
    return {};
}

std::optional<std::string> get_env(std::string_view name) {
    const std::string name_text(name);
    std::shared_lock lock(environment_mutex());
    const char* value = std::getenv(name_text.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

LaunchGuard::LaunchGuard() : m_lock(environment_mutex()) {}

char* const* LaunchGuard::envp() const noexcept { return environ; }

}  // namespace orvia::process
