#pragma once
// The process environment behind one lock. glibc's setenv may reallocate `environ` while
// another thread copies it for a child, so every writer takes this lock exclusively and every
// launcher (posix_spawn with `environ`) or reader takes it shared.
//
//   orvia::process::set_env("ORVIAAPP_AUTH_BASE_URL", url);
//   {
//       orvia::process::LaunchGuard guard;
//       posix_spawn(&pid, path, nullptr, nullptr, argv, guard.envp());
//   }

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace orvia::process {

// Sets (overwrites) one variable. Refuses an empty name, a name holding "=" or NUL, and a
// value holding NUL, since the C interface would silently cut or misread them.
Result<void> set_env(std::string_view name, std::string_view value);
Result<void> unset_env(std::string_view name);

// A copy of the variable's value, read under the lock.
std::optional<std::string> get_env(std::string_view name);

// Held by a child launcher while it hands the environment to the child; writers wait.
class [[nodiscard]] LaunchGuard {
public:
    LaunchGuard();
    LaunchGuard(const LaunchGuard&) = delete;
    LaunchGuard& operator=(const LaunchGuard&) = delete;

    // The live environment block; valid while the guard lives.
    char* const* envp() const noexcept;

private:
    std::shared_lock<std::shared_mutex> m_lock;
};

}  // namespace orvia::process
