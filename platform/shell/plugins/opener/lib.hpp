#pragma once
// The "opener" plugin. Commands:
//   open_url {url, with?} -> null       the URL must be in the URL scope
//   open_path {path, with?} -> null     the path must be in the path scope
//   reveal_item_in_dir {paths: [path]} (or {path}) -> null
// Opening with a named application ("with") is refused: the desktop's default is used.
// The scopes default to what the capability set grants: URLs "https://**" for open_url and
// the global "mailto:*", "tel:*", "http://*", "https://*"; paths "**".

#include <memory>
#include <string_view>

#include "platform/shell/app.hpp"
#include "platform/shell/log_sink.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/shell/plugins/opener/opener.hpp"
#include "platform/shell/plugins/support/scope.hpp"

namespace orvia::shell::opener {

struct Options {
    OpenerSettings settings;
    stock::Scope url_scope{{"https://**", "mailto:*", "tel:*", "http://*", "https://*"}, {}};
    stock::Scope path_scope{{"**"}, {}};
    LogSink log;
};

std::unique_ptr<Plugin> init(Options options = {});

// For native callers: no scope applies, the error text is the plain I/O error text.
[[nodiscard]] Result<void> open_path(const AppHandle& app, std::string_view path);
[[nodiscard]] Result<void> reveal_item_in_dir(const AppHandle& app, std::string_view path);

}  // namespace orvia::shell::opener
