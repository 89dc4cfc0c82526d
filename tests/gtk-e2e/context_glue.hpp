#pragma once
// Fills the shell's context from the application context: identity, the capability check, the
// application's own scheme over the embedded asset table and the asset protocol. The test's own
// copy until the application's glue exists; it uses only the context's public API.

#include "context/app_context.hpp"
#include "platform/shell/context.hpp"

#include <memory>

namespace orvia::e2e {

inline constexpr const char* APP_SCHEME = "orvia-ui";  // not "orvia": that one is the deep links'

[[nodiscard]] Result<shell::ShellContext> make_shell_context(std::shared_ptr<const context::AppContext> app,
                                                             std::string resource_folder);

}  // namespace orvia::e2e
