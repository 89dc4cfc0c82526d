#pragma once
// Tray icon images as PNG files in a per-user runtime folder, where the tray host reads them:
// $XDG_RUNTIME_DIR/app.orvia (0700), else a per-user folder under the temporary folder.

#include "platform/base/result.hpp"
#include "platform/shell/menu.hpp"

#include <string>

namespace orvia::shell::tray_icons {

// The folder, created 0700 when missing; refused when it is not ours or others may write to it.
[[nodiscard]] Result<std::string> runtime_folder();

// Writes the image under a new name each time (hosts cache icons by path); returns the path.
// Icons left by programs that have ended are removed on the way.
[[nodiscard]] Result<std::string> write_icon(const std::string& tray_id, const Image& image);
void remove_icon(const std::string& path);

}  // namespace orvia::shell::tray_icons
