#pragma once
// Hands the application context to the shell: identity, package information, the default icon,
// the configuration, the capability check of every plugin command call, and the handlers of the
// application's own scheme (the embedded interface) and of the "asset" scheme (local files).
//
//   auto context = std::make_shared<const AppContext>(std::move(built).value());
//   auto shell_context = make_shell_context(context, FolderResolver(shell::PathResolver("app.orvia")));

#include <functional>
#include <memory>
#include <string_view>

#include "context/app_context.hpp"
#include "context/folders.hpp"
#include "platform/shell/context.hpp"

namespace orvia::context {

using WarningSink = std::function<void(std::string_view)>;

// Fails when an asset-scope pattern does not compile: the application cannot be built then.
// `warn` receives the asset protocol's refusals for the log.
[[nodiscard]] Result<shell::ShellContext> make_shell_context(std::shared_ptr<const AppContext> context,
                                                              const FolderResolver& folders, WarningSink warn = {});

// What a plugin command that passed the check may use: the grants that matched this call, its
// command scope and the global scope of its set. The shell's check answers yes or no only, so a
// plugin that reads scopes asks here with the call it received.
[[nodiscard]] Result<Authorization> authorization_of(const AppContext& context, const shell::CommandCall& call);

}  // namespace orvia::context
