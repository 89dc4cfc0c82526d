#pragma once
// The "prevent-default" plugin: which of the web engine's own behaviours the windows block.
// No commands; a backend reads the flags when it creates a webview.

#include <cstdint>
#include <memory>

#include "platform/shell/app.hpp"
#include "platform/shell/plugin.hpp"

namespace orvia::shell::prevent_default {

enum Behaviour : uint32_t {
    FIND = 1,
    CARET_BROWSING = 2,
    DEV_TOOLS = 4,
    DOWNLOADS = 8,
    FOCUS_MOVE = 16,
    RELOAD = 32,
    VIEW_SOURCE = 64,
    OPEN_FILE = 128,
    PRINT = 256,
    CONTEXT_MENU = 512,
    EVERYTHING = 1023,
};

std::unique_ptr<Plugin> init(uint32_t blocked = EVERYTHING);

// The blocked behaviours; 0 when the plugin is not registered.
uint32_t blocked(const AppHandle& app);

}  // namespace orvia::shell::prevent_default
