/*
 * Translates a menu accelerator to the GDK key value and modifier mask of a key press. The key
 * text is tried as a fixed name, a function key, a single character and last a GDK key name; what
 * gives no usable value ends as no chord.
 */
#include "platform/shell/gtk/gtk_keys.hpp"

#include <gdk/gdk.h>

#include <cctype>
#include <map>
#include <string>

namespace orvia::shell::gtk_keys {

std::optional<Chord> keyval_of(const Accelerator& accelerator) {
    static const std::map<std::string, unsigned> named{
        {"Enter", GDK_KEY_Return},   {"Space", GDK_KEY_space},        {"Tab", GDK_KEY_Tab},
        {"Escape", GDK_KEY_Escape},  {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
        {"Insert", GDK_KEY_Insert},  {"Home", GDK_KEY_Home},          {"End", GDK_KEY_End},
        {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down}, {"Up", GDK_KEY_Up},
        {"Down", GDK_KEY_Down},      {"Left", GDK_KEY_Left},          {"Right", GDK_KEY_Right},
    };
    const std::string& key = accelerator.key;
    unsigned keyval = 0;
    if (auto it = named.find(key); it != named.end()) {
        keyval = it->second;
    } else if (key.size() > 1 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
        int number = std::stoi(key.substr(1));
        // F1 to F35 have consecutive key values, so F5 is GDK_KEY_F1 + 4; F0 or F36 leaves keyval
        // at 0 and gives no chord.
        if (number >= 1 && number <= 35) keyval = GDK_KEY_F1 + static_cast<unsigned>(number - 1);
    } else if (key.size() == 1) {
        // Lower case, since Shift travels in the modifier mask.
        keyval = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
    } else {
        keyval = gdk_keyval_from_name(key.c_str());
    }
    // An unknown name comes back as VoidSymbol, and a character without a named key value as its
    // code point with bit 0x01000000 set.
    if (keyval == 0 || keyval == GDK_KEY_VoidSymbol || (keyval & 0x01000000u)) return std::nullopt;
    unsigned modifiers = 0;
    if (accelerator.control) modifiers |= GDK_CONTROL_MASK;
    if (accelerator.alt) modifiers |= GDK_MOD1_MASK;
    if (accelerator.shift) modifiers |= GDK_SHIFT_MASK;
    if (accelerator.super) modifiers |= GDK_SUPER_MASK;
    return Chord{keyval, modifiers};
}

}  // namespace orvia::shell::gtk_keys
