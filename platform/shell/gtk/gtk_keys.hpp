#pragma once
// Accelerators of the menu model as GDK key values and modifier masks.

#include "platform/shell/menu.hpp"

#include <optional>

namespace orvia::shell::gtk_keys {

struct Chord {
    unsigned keyval = 0;
    unsigned modifiers = 0;  // GdkModifierType bits
};

// None for a key GDK has no value for.
std::optional<Chord> keyval_of(const Accelerator& accelerator);

}  // namespace orvia::shell::gtk_keys
