#pragma once
// The variables the application publishes for its children, kept beside the process
// environment rather than in it. GTK, GLib, gettext, libcurl and the C library call getenv from
// any thread without a lock we could share, so `environ` is never changed once start-up is over:
// set_env writes an overlay, and every child launch hands over a snapshot of `environ` with the
// overlay applied.
//
//   orvia::process::set_env("ORVIAAPP_AUTH_BASE_URL", url);
//   {
//       orvia::process::ChildEnvironment env;   // environ + overlay, taken now
//       posix_spawn(&pid, path, nullptr, nullptr, argv, env.envp());
//   }

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::process {

// Sets (overwrites) one variable for this process's readers of get_env and for children started
// from now on. Refuses an empty name, a name holding "=" or NUL, and a value holding NUL, since
// the C interface would silently cut or misread them.
Result<void> set_env(std::string_view name, std::string_view value);
// Removes a variable from what get_env answers and what children started from now on receive.
Result<void> unset_env(std::string_view name);

// The overlay's value when it holds the name, else the process environment's.
std::optional<std::string> get_env(std::string_view name);

// The environment block a child receives: `environ` with the overlay applied, and XDG_* folder
// variables with a relative value left out (a relative XDG_CONFIG_HOME made xdg-mime write into
// the working folder; the base-directory rules say such values are to be ignored). The block
// owns its text; children started before a later set_env do not see that value.
class ChildEnvironment {
public:
    ChildEnvironment();
    // The same block with `overrides` set over it (a later entry replaces an earlier one);
    // refuses the names and values set_env refuses.
    using Overrides = std::vector<std::pair<std::string, std::string>>;
    [[nodiscard]] static Result<std::unique_ptr<ChildEnvironment>> with(const Overrides& overrides);
    // The pointers point into the entries, so the block stays where it was built.
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // "NAME=value" entries, NULL-terminated; valid while this object lives.
    char* const* envp() const noexcept { return m_pointers.data(); }
    const std::vector<std::string>& entries() const noexcept { return m_entries; }

private:
    explicit ChildEnvironment(const Overrides& overrides);
    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
};

}  // namespace orvia::process
