/*
 * Gives each WindowChange a fixed lower-case name, such as always_on_top for AlwaysOnTop, through
 * one switch that keeps no state.
 */
#include "platform/shell/backend.hpp"

namespace orvia::shell {

std::string_view to_string(WindowChange change) noexcept {
    // There is no default case, so a compiler can warn when a new enumerator has no name here. The
    // views point at string literals and stay valid for the whole run.
    switch (change) {
        case WindowChange::Shown: return "show";
        case WindowChange::Hidden: return "hide";
        case WindowChange::Focused: return "focus";
        case WindowChange::Title: return "title";
        case WindowChange::Size: return "size";
        case WindowChange::MinSize: return "min_size";
        case WindowChange::Position: return "position";
        case WindowChange::AlwaysOnTop: return "always_on_top";
        case WindowChange::Decorations: return "decorations";
        case WindowChange::Resizable: return "resizable";
        case WindowChange::Url: return "url";
        case WindowChange::SkipTaskbar: return "skip_taskbar";
        case WindowChange::Minimize: return "minimize";
        case WindowChange::Unminimize: return "unminimize";
        case WindowChange::Maximize: return "maximize";
        case WindowChange::Unmaximize: return "unmaximize";
        case WindowChange::Fullscreen: return "fullscreen";
        case WindowChange::Unfullscreen: return "unfullscreen";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

}  // namespace orvia::shell
