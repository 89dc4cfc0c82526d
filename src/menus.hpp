#pragma once
// The tray icon and the edits of the application menu made once at start-up, in the current
// menu locale. Later language changes go through the tray plugin's set_locale.

#include "context/app_context.hpp"
#include "platform/base/result.hpp"
#include "platform/shell/app.hpp"

namespace orvia_lib {

using namespace orvia;

inline constexpr const char* TRAY_TOOLTIP = "Orvia";

// `icon`: the tray image's pixels; none gives an icon without image.
[[nodiscard]] Result<void> create_tray(const shell::AppHandle& app, const std::optional<context::Image>& icon);
[[nodiscard]] Result<void> customize_app_menu(const shell::AppHandle& app);

}  // namespace orvia_lib
