/*
 * Keeps the flags given at registration as managed state, from which blocked() answers.
 */
#include "platform/shell/plugins/prevent-default/lib.hpp"

namespace orvia::shell::prevent_default {
namespace {
struct Blocked {
    uint32_t flags;
};
}  // namespace

std::unique_ptr<Plugin> init(uint32_t flags) {
    return PluginBuilder("prevent-default")
        .setup([flags](AppHandle& app) -> Result<void> {
            // Bits outside EVERYTHING are dropped: 1025 is stored as 1.
            app.manage(std::make_shared<Blocked>(Blocked{flags & EVERYTHING}));
            return {};
        })
        .build();
}

uint32_t blocked(const AppHandle& app) {
    auto state = app.try_state<Blocked>();
    return state ? state->flags : 0;
}

}  // namespace orvia::shell::prevent_default
