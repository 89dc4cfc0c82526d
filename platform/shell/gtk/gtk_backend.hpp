#pragma once
// The GTK 3 / WebKitGTK 4.1 backend: real windows and webviews under X11 (or Wayland), the
// command bridge as a custom-scheme request, the tray through AppIndicator. No toolkit type
// appears in this header; everything GTK lives in gtk_backend.cpp.

#include "platform/base/result.hpp"
#include "platform/shell/backend.hpp"

#include <memory>

namespace orvia::shell {

// Sets the WebKitGTK defaults that real desktops need, each only where the user has not set the
// variable: the DMA-BUF renderer off, and the X11 backend when an X server is reachable. Must
// run before GTK initialises.
void apply_webkit_environment_defaults();

// Initialises GTK (after apply_webkit_environment_defaults). Fails when no display can be
// opened. The calling thread must be the main thread. With options.automation the web context
// allows WebDriver automation (WebKitWebDriver sets WEBKIT_INSPECTOR_SERVER for the process it
// starts and connects there); a session's new browsing context is the host's automation webview,
// and the end of the session, or its closing of a window, is an exit request.
[[nodiscard]] Result<std::unique_ptr<Backend>> make_gtk_backend(const BackendOptions& options = {});

// The scheme the command bridge posts to: "ipc://localhost/<percent-encoded command>".
inline constexpr const char* IPC_SCHEME = "ipc";

}  // namespace orvia::shell
